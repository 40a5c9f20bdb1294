/*
 * Puts the updater behind four bridge operations and turns its results into JSON replies. The
 * handlers share ownership of the updater through the captured pointer, while the web view is
 * captured by reference. During a download, progress reports pass through a callback and leave as
 * page events before the handler returns its own reply.
 */
#include "shell/updater/updater_operations.hpp"

#include "shell/ops/args.hpp"
#include "support/json.hpp"

namespace tessora::shell::updater {
namespace {

using ops::failure;
using ops::json_reply;

// The returned function keeps a reference to `events`, so it must not be called once the web view
// is gone.
std::function<void(const Progress&)> emitter(platform::WebView& events) {
  return [&events](const Progress& p) {
    // A page that is gone misses the event; the download goes on.
    (void)events.emit(kProgressEvent, progress_json(p));
  };
}

}  // namespace

std::string progress_json(const Progress& progress) {
  json::Writer w;
  w.begin_object().key("downloaded").number(progress.downloaded).key("total");
  // An unknown size is written as null, so the page can tell it from a total of 0.
  if (progress.total) {
    w.number(*progress.total);
  } else {
    w.null();
  }
  return w.end_object().take();
}

void add_updater_operations(bridge::OperationTable& table, std::shared_ptr<Updater> updater,
                            platform::WebView& events) {
  table["shell.updater.check"] = [updater](const bridge::Request&) {
    if (!updater) return failure("updater not available");
    auto found = updater->check();
    if (!found) return failure(found.error());
    // The result has two levels: the outer one carries an error, the inner one is empty when
    // nothing newer exists.
    if (!*found) return json_reply("null");
    json::Writer w;
    w.begin_object()
        .key("version")
        .string((*found)->version)
        .key("date")
        .string((*found)->date)
        .key("body")
        .string((*found)->body)
        .key("installable")
        .boolean((*found)->installable)
        .end_object();
    return json_reply(w.take());
  };
  table["shell.updater.download"] = [updater, &events](const bridge::Request&) {
    if (!updater) return failure("updater not available");
    auto done = updater->download(emitter(events));
    return done ? json_reply("null") : failure(done.error());
  };
  table["shell.updater.install"] = [updater](const bridge::Request&) {
    if (!updater) return failure("updater not available");
    auto done = updater->install();
    return done ? json_reply("null") : failure(done.error());
  };
  table["shell.updater.downloadAndInstall"] = [updater, &events](const bridge::Request&) {
    if (!updater) return failure("updater not available");
    // A failed download returns here, so the install step is not reached.
    if (auto done = updater->download(emitter(events)); !done) return failure(done.error());
    auto done = updater->install();
    return done ? json_reply("null") : failure(done.error());
  };
}

}  // namespace tessora::shell::updater
