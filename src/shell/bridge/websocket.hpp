// WebSocket framing (RFC 6455), server side, for the test bridge's socket: the handshake's accept key,
// the head of a frame read from the peer (which must mask what it sends) and whole frames to send
// (unmasked). No extensions are taken, so every reserved bit must be clear.
//
// Plain functions on bytes; no I/O. Thread safety: none needed.
#pragma once

#include "support/build_config.hpp"

#if TESSORA_TEST_HOOKS_BUILD

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessora::shell::bridge::websocket {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// Close codes the bridge sends.
inline constexpr std::uint16_t kProtocolError = 1002;
inline constexpr std::uint16_t kTooLarge = 1009;

// The Sec-WebSocket-Accept value answering the peer's Sec-WebSocket-Key.
[[nodiscard]] std::string accept_key(std::string_view client_key);

struct FrameHead {
  bool fin = false;
  Opcode opcode = Opcode::Binary;
  std::array<std::uint8_t, 4> mask{};
  std::uint64_t payload_size = 0;
  std::size_t head_size = 0;  // bytes of the head, mask included
};

// Why a frame is refused, as the close code that says so.
struct FrameError {
  std::uint16_t code = kProtocolError;
  std::string reason;
};

// The head at the start of `bytes`: none while it is not whole yet. Refused: a reserved bit set, an unknown
// opcode, an unmasked frame, a control frame fragmented or over 125 bytes, a payload over `max_payload`.
[[nodiscard]] std::expected<std::optional<FrameHead>, FrameError> read_head(std::string_view bytes,
                                                                            std::uint64_t max_payload);

// Undoes the peer's mask on `payload`, which starts at byte `offset` of its frame's payload.
void unmask(std::string& payload, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset = 0);

// One whole frame (FIN set, unmasked) carrying `payload`.
[[nodiscard]] std::string frame(Opcode opcode, std::string_view payload);

// A close frame's payload: the code, then the reason (ASCII; at most 123 bytes kept).
[[nodiscard]] std::string close_payload(std::uint16_t code, std::string_view reason);

}  // namespace tessora::shell::bridge::websocket

#endif
