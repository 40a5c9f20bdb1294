/*
 * Turns bytes into WebSocket frame heads and payloads into frames, keeping no state between calls.
 * A reader passes what it has buffered to read_head, gets an empty optional until the head is
 * whole, then skips head_size bytes and gives the payload to unmask. Refusals carry a close code
 * and reason that close_payload and frame can turn into the closing frame.
 */
#include "shell/bridge/websocket.hpp"

#if TESSORA_TEST_HOOKS_BUILD

#include "support/crypto.hpp"

namespace tessora::shell::bridge::websocket {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool known(std::uint8_t opcode) {
  return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

}  // namespace

std::string accept_key(std::string_view client_key) {
  std::string keyed(client_key);
  keyed += kAcceptGuid;
  return support::base64_encode(support::sha1_raw(keyed));
}

std::expected<std::optional<FrameHead>, FrameError> read_head(std::string_view bytes,
                                                              std::uint64_t max_payload) {
  if (bytes.size() < 2) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  const auto b1 = static_cast<std::uint8_t>(bytes[1]);
  if ((b0 & 0x70) != 0) return std::unexpected(FrameError{kProtocolError, "reserved bit set"});
  const std::uint8_t opcode = b0 & 0x0F;
  if (!known(opcode)) return std::unexpected(FrameError{kProtocolError, "unknown opcode"});
  if ((b1 & 0x80) == 0) return std::unexpected(FrameError{kProtocolError, "frame not masked"});
  FrameHead head;
  head.fin = (b0 & 0x80) != 0;
  head.opcode = static_cast<Opcode>(opcode);
  const std::uint8_t length7 = b1 & 0x7F;
  std::size_t at = 2;
  if (length7 < 126) {
    head.payload_size = length7;
  } else {
    // A 7-bit length of 126 or 127 means the real one follows in 2 or 8 bytes, high byte first:
    // 126, 0x01, 0x00 gives 256.
    const std::size_t width = length7 == 126 ? 2 : 8;
    if (bytes.size() < at + width) return std::nullopt;
    for (std::size_t i = 0; i < width; ++i) {
      head.payload_size = (head.payload_size << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    }
    at += width;
    if (width == 8 && (head.payload_size >> 63) != 0) {
      return std::unexpected(FrameError{kProtocolError, "payload length out of range"});
    }
  }
  if (opcode >= 0x8 && (!head.fin || head.payload_size > 125)) {
    return std::unexpected(FrameError{kProtocolError, "control frame fragmented or too long"});
  }
  // Checked ahead of the mask, so an oversized frame is refused even while its mask bytes have yet
  // to arrive.
  if (head.payload_size > max_payload) return std::unexpected(FrameError{kTooLarge, "message too large"});
  if (bytes.size() < at + 4) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i) head.mask[i] = static_cast<std::uint8_t>(bytes[at + i]);
  head.head_size = at + 4;
  return head;
}

// The mask repeats every 4 bytes, so a payload can be unmasked in pieces if each passes its own
// start: a piece at offset 5 begins with mask[1].
void unmask(std::string& payload, const std::array<std::uint8_t, 4>& mask, std::uint64_t offset) {
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[(offset + i) % 4]);
  }
}

std::string frame(Opcode opcode, std::string_view payload) {
  std::string out;
  // The longest head is 10 bytes: 2, then an 8-byte length.
  out.reserve(payload.size() + 10);
  out += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
  const std::uint64_t size = payload.size();
  if (size < 126) {
    out += static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    // A payload of 300 bytes is announced as 126, 1, 44.
    out += static_cast<char>(126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  }
  out += payload;
  return out;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string out;
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xFF);
  // With the 2 code bytes this stays within the 125 a control frame may carry.
  out += reason.substr(0, 123);
  return out;
}

}  // namespace tessora::shell::bridge::websocket

#endif
