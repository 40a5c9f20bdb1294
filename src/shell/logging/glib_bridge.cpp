/*
 * Registers a GLib log writer that turns structured GLib records into records of the log facade.
 * The writer reads a shared flag on each record and hands the record to GLib's default writer
 * while the flag is false.
 */
#include "shell/logging/glib_bridge.hpp"

#include "support/log.hpp"

#include <glib.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace tessora::shell::logging {
namespace {

const std::atomic<bool>* g_forward = nullptr;

// GLib marks a nul-terminated value with a negative length; otherwise the length is exact. The
// view points into the field and owns nothing.
std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

log::Level facade_level(GLogLevelFlags flags) {
  // The flags can carry extra bits such as the fatal flag, so single bits are tested, the most
  // severe first.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count,
                              gpointer user_data) {
  if (!g_forward->load()) return g_log_writer_default(flags, fields, count, user_data);
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = field_text(fields[i]);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = field_text(fields[i]);
  }
  log::emit(facade_level(flags), domain.empty() ? std::string_view("glib") : domain, std::string(message));
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_bridge(const std::atomic<bool>& forward) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // The pointer is set before the writer is registered, because write_record reads it without a
    // null check.
    g_forward = &forward;
    g_log_set_writer_func(write_record, nullptr, nullptr);
  });
}

}  // namespace tessora::shell::logging
