// The SOCKS5 messages the browser's connections open with, read from the
// bytes a client has sent so far: the greeting (which methods it offers) and
// the request (which command, which address). Only CONNECT without
// authentication is served. A message is at most a few hundred bytes, so
// nothing here grows with the input. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "browser/web_address.h"

namespace qm::browser::socks5 {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kNoAuthentication = 0x00;
inline constexpr uint8_t kNoAcceptableMethod = 0xFF;

// Reply codes.
inline constexpr uint8_t kSucceeded = 0x00;
inline constexpr uint8_t kGeneralFailure = 0x01;
inline constexpr uint8_t kNotAllowed = 0x02;
inline constexpr uint8_t kHostUnreachable = 0x04;
inline constexpr uint8_t kCommandNotSupported = 0x07;
inline constexpr uint8_t kAddressTypeNotSupported = 0x08;

enum class Status {
  incomplete,  // more bytes are needed
  accepted,
  refused,  // answer with the reply below, then close
};

struct Greeting {
  Status status = Status::incomplete;
  size_t consumed = 0;  // bytes of the greeting, when complete
};

// Accepted when the client offers "no authentication"; refused for any
// other version or offer (answered with kNoAcceptableMethod).
Greeting read_greeting(std::string_view bytes);
// The method selection answer: version and method.
std::string method_reply(uint8_t method);

struct Request {
  Status status = Status::incomplete;
  size_t consumed = 0;
  uint8_t refusal = kGeneralFailure;  // the reply code when refused
  // When accepted: the address as the client named it.
  bool by_name = false;
  std::string name;   // when by_name: the bytes the client sent, as they are
  IpAddress address;  // otherwise
  uint16_t port = 0;
};

// Accepted only for CONNECT with an IPv4, IPv6 or non-empty name address.
Request read_request(std::string_view bytes);
// A reply with `code` and an unspecified bound address.
std::string request_reply(uint8_t code);

}  // namespace qm::browser::socks5
