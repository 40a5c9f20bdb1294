// Delivery of every upload envelope to the interface ("upload-event"), with up to 3 attempts.
//
// First attempts are made one at a time in emission order (a strand); a failed attempt is retried on a
// timer after 100 ms, then 200 ms, without holding back the first attempts of later envelopes. After the
// third failure the envelope is dropped for the interface only. Logs under "sync_lib::upload::events".
// Owns no event content and no other consumer of the bus.
//
// Thread safety: the returned handler may be called from any thread.
#pragma once

#include <asio/any_io_executor.hpp>

#include <memory>

#include "upload/store/event_sink.hpp"
#include "upload/task/event_bus.hpp"

namespace tessora::upload {

inline constexpr std::string_view kEventsTarget = "sync_lib::upload::events";

// The bus handler: copies each envelope and delivers it through `sink` on `executor`, never waiting.
// Per envelope: WARN "Failed to emit event to frontend (attempt <n>/3): <err>. Event type: Discriminant(<k>)"
// for each failure; INFO "Event sent successfully after <n> retries" for a late success; ERROR "Failed to
// emit event to frontend after 3 attempts. Event type: Discriminant(<k>)" when all fail.
// REQUIRES: sink != nullptr.
[[nodiscard]] EventHandler spawn_frontend_emit(std::shared_ptr<EventSink> sink,
                                               const asio::any_io_executor& executor);

// "Discriminant(<kind index>)".
[[nodiscard]] std::string event_type_text(EventKind kind);

}  // namespace tessora::upload
