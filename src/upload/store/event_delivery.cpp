/*
 * Gives each envelope its own delivery object, which emits the JSON text to the sink and retries
 * on a timer. The handler copies the envelope and posts the first attempt to a strand shared by
 * all its deliveries, so no two attempts overlap. Nothing else owns a delivery: it lives through
 * the pointers held by its pending callbacks.
 */
#include "upload/store/event_delivery.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "support/log.hpp"

namespace tessora::upload {

namespace {

constexpr int kMaxAttempts = 3;
constexpr auto kRetryStep = std::chrono::milliseconds(100);

struct Delivery {
  std::shared_ptr<EventSink> sink;
  asio::strand<asio::any_io_executor> strand;
};

// One envelope's delivery: attempts on the strand, waits on a timer between them.
class EnvelopeDelivery : public std::enable_shared_from_this<EnvelopeDelivery> {
 public:
  EnvelopeDelivery(std::shared_ptr<Delivery> delivery, const UploadEventEnvelope& envelope)
      : delivery_(std::move(delivery)),
        envelope_(envelope),
        kind_(envelope.event.kind()),
        timer_(delivery_->strand) {}

  void attempt() {
    // The JSON is built at the first attempt, on the strand and not in the publishing thread, then
    // kept so that retries send the same text.
    if (payload_.empty()) payload_ = envelope_.to_json();
    auto sent = delivery_->sink->emit(kUploadEventName, payload_);
    if (sent) {
      if (failures_ > 0) log::info(kEventsTarget, "Event sent successfully after {} retries", failures_);
      return;
    }
    ++failures_;
    log::warn(kEventsTarget, "Failed to emit event to frontend (attempt {}/{}): {}. Event type: {}",
              failures_, kMaxAttempts, sent.error(), event_type_text(kind_));
    if (failures_ >= kMaxAttempts) {
      log::error(kEventsTarget, "Failed to emit event to frontend after {} attempts. Event type: {}",
                 kMaxAttempts, event_type_text(kind_));
      return;
    }
    timer_.expires_after(kRetryStep * failures_);
    // The captured self keeps the object and its timer alive during the wait. The timer was built
    // on the strand, so the retry runs there too; an error such as a cancelled wait ends the
    // delivery without another attempt.
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->attempt();
    });
  }

 private:
  std::shared_ptr<Delivery> delivery_;
  UploadEventEnvelope envelope_;
  std::string payload_;
  EventKind kind_;
  asio::steady_timer timer_;
  int failures_ = 0;
};

}  // namespace

std::string event_type_text(EventKind kind) {
  return fmt::format("Discriminant({})", static_cast<int>(kind));
}

EventHandler spawn_frontend_emit(std::shared_ptr<EventSink> sink, const asio::any_io_executor& executor) {
  auto delivery = std::make_shared<Delivery>(Delivery{std::move(sink), asio::make_strand(executor)});
  return [delivery](const UploadEventEnvelope& envelope) {
    auto one = std::make_shared<EnvelopeDelivery>(delivery, envelope);
    asio::post(delivery->strand, [one]() { one->attempt(); });
  };
}

}  // namespace tessora::upload
