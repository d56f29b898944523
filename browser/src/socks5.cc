/*
 * Reads the two messages a SOCKS5 client opens with, the greeting and the request, and builds the
 * bytes that answer them. Nothing is kept between calls: a reader is given the bytes received so
 * far, and while the message is incomplete it returns a result with its status untouched, to be
 * called again with more. An accepted message tells in consumed how many bytes it took up.
 */
#include "browser/socks5.h"

#include <algorithm>

namespace qm::browser::socks5 {
namespace {

constexpr uint8_t kConnect = 0x01;
constexpr uint8_t kAddressV4 = 0x01;
constexpr uint8_t kAddressName = 0x03;
constexpr uint8_t kAddressV6 = 0x04;

// Plain char may be signed, and a length byte of 0xFF has to read as 255, not -1.
uint8_t byte_at(std::string_view bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }

Request refuse(uint8_t code) {
  Request request;
  request.status = Status::refused;
  request.refusal = code;
  return request;
}

}  // namespace

Greeting read_greeting(std::string_view bytes) {
  Greeting greeting;
  if (bytes.empty()) return greeting;
  if (byte_at(bytes, 0) != kVersion) {
    greeting.status = Status::refused;
    return greeting;
  }
  if (bytes.size() < 2) return greeting;
  // The second byte counts the methods after it: a count of 2 makes a greeting of 2 + 2 = 4 bytes.
  const size_t size = 2 + size_t{byte_at(bytes, 1)};
  if (bytes.size() < size) return greeting;
  const std::string_view methods = bytes.substr(2, size - 2);
  greeting.consumed = size;
  greeting.status = methods.find(static_cast<char>(kNoAuthentication)) != std::string_view::npos
                        ? Status::accepted
                        : Status::refused;
  return greeting;
}

std::string method_reply(uint8_t method) {
  return {static_cast<char>(kVersion), static_cast<char>(method)};
}

Request read_request(std::string_view bytes) {
  Request request;
  if (bytes.empty()) return request;
  if (byte_at(bytes, 0) != kVersion) return refuse(kGeneralFailure);
  if (bytes.size() < 4) return request;
  if (byte_at(bytes, 2) != 0) return refuse(kGeneralFailure);
  const uint8_t type = byte_at(bytes, 3);
  size_t address_size = 0;
  size_t at = 4;
  if (type == kAddressV4) {
    address_size = 4;
  } else if (type == kAddressV6) {
    address_size = 16;
  } else if (type == kAddressName) {
    if (bytes.size() < 5) return request;
    address_size = byte_at(bytes, 4);
    at = 5;
  } else {
    return refuse(kAddressTypeNotSupported);
  }
  // The last 2 bytes are the port. An IPv4 request takes 4 + 4 + 2 = 10 bytes, and a name of 11
  // letters, with its length byte, 5 + 11 + 2 = 18.
  const size_t size = at + address_size + 2;
  if (bytes.size() < size) return request;
  // The whole request is read before it is judged, so the client hears its
  // answer only once it has said everything.
  if (byte_at(bytes, 1) != kConnect) return refuse(kCommandNotSupported);
  const std::string_view address = bytes.substr(at, address_size);
  if (type == kAddressV4) {
    // Indexed rather than copied: the length was checked above, which GCC
    // cannot see through a copy and warns of at -O3.
    std::array<uint8_t, 4> octets{};
    for (size_t i = 0; i < octets.size(); ++i) octets[i] = byte_at(address, i);
    request.address = IpAddress::v4(octets);
  } else if (type == kAddressV6) {
    std::array<uint8_t, 16> octets{};
    for (size_t i = 0; i < octets.size(); ++i) octets[i] = byte_at(address, i);
    request.address = IpAddress::v6(octets);
  } else {
    if (address.empty()) return refuse(kGeneralFailure);
    request.by_name = true;
    request.name = std::string(address);
  }
  // The high byte comes first: 0x01 0xBB is 256 + 187 = 443.
  request.port = static_cast<uint16_t>(byte_at(bytes, size - 2) << 8 | byte_at(bytes, size - 1));
  request.status = Status::accepted;
  request.consumed = size;
  return request;
}

std::string request_reply(uint8_t code) {
  std::string reply = {static_cast<char>(kVersion), static_cast<char>(code), 0,
                       static_cast<char>(kAddressV4)};
  // The reply must carry an address and a port even when there is none to tell: four zero bytes
  // and two.
  reply.append(6, '\0');
  return reply;
}

}  // namespace qm::browser::socks5
