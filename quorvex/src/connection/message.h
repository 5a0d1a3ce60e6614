// Messages of the native protocol: a MessageHeader followed by a body of
// list items (and a few raw fields).
//
// Building a request:
//   Message req = NewMessage(codes::kDirectQuery);
//   req.header().SetStatementId(counters.statementId());
//   req.SetSQLText(sql);
//   req.Set(int64_t{timeout});
//   if (Error err = stream.Write(req.Dump(counters.count()))) ...
// Reading a reply:
//   Message reply;
//   if (Error err = ReadMessage(stream, reply)) ...
//   std::string text; reply.Get(text);   // items in order, from offset 0
//
// Items taken from a read message (GetAny, Get into Bytes, GetRaw into
// Bytes) refer into its body. The body is always heap storage, so moving
// the Message (or its body via TakeBody) keeps those views valid; they end
// when the body is destroyed.
//
// Thread-safety: a Message is built or consumed by one thread; it is not reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "connection/byte_stream.h"
#include "connection/codes.h"
#include "connection/message_header.h"
#include "base/error.h"
#include "quorvex/list_item.h"
#include "quorvex/type_name.h"

namespace quorvex {

// SQL text is sent in pieces of at most this many bytes.
inline constexpr size_t kSQLTextPieceBytes = 31904;
// Largest reply body ReadMessage accepts; a larger announced length is
// refused instead of allocated.
inline constexpr uint32_t kMaxBodyBytes = 1u << 30;

class Message {
 public:
  Message() = default;

  MessageHeader& header() noexcept { return header_; }
  const MessageHeader& header() const noexcept { return header_; }
  std::string_view body() const noexcept { return body_; }
  size_t offset() const noexcept { return offset_; }
  // Hands the body over; views into it stay valid (see the file comment).
  std::string TakeBody() noexcept;

  // Appends the item of one host value (NewListItem, then Dump). A value
  // too long for one item (over kMaxListItemPayload bytes of payload) is
  // cut to fit and recorded in Err(): check Err() before sending.
  void Set(const HostValue& value);
  // The first encoding problem of this request, or no error.
  const lorvane::Error& Err() const noexcept { return err_; }
  // Appends raw bytes (the handshake version, raw 4-byte fields).
  void AddRaw(std::string_view bytes);
  // Appends SQL text: the empty text as one empty text item; otherwise the
  // piece count, then one text item per piece of at most 31,904 bytes. A
  // piece never ends inside a UTF-8 character, so no character is torn.
  void SetSQLText(std::string_view sql);

  // Writes the body length and `count` into the header and returns the
  // whole message as it goes on the wire.
  std::string Dump(uint32_t count);
  // The same, appended to `out`.
  void Dump(uint32_t count, std::string& out);

  // Decodes the next item at offset() and stores it through ListItem::Get.
  // Never fails: conversion errors are dropped; past the end of the body
  // every destination receives its zero value.
  template <class T>
  void Get(T& dest) {
    GetAny().Get(dest).IgnoreError();
  }
  // Decodes and returns the next item (a null item past the end).
  ListItem GetAny() noexcept { return GetListItem(body_, offset_); }

  // Raw fields at offset(): uint16_t (2 bytes, little-endian), bool (2 bytes
  // equal to 1), Bytes (all remaining bytes, shared; offset moves to the
  // end). Any other destination: "unknown type: <type>". On error the
  // offset does not move.
  lorvane::Error GetRaw(uint16_t& dest) noexcept;
  lorvane::Error GetRaw(bool& dest) noexcept;
  lorvane::Error GetRaw(Bytes& dest) noexcept;
  template <class T>
  lorvane::Error GetRaw(T&) {
    return UnknownRawType(TypeName<T>());
  }

  // A reply's status (header bytes 12-13, signed).
  int16_t GetStatus() const noexcept { return header_.GetStatus(); }

 private:
  friend Message NewMessage(MessageCode code);
  friend lorvane::Error ReadMessage(ByteStream& stream, Message& out);
  static lorvane::Error UnknownRawType(const std::string& type_name);

  MessageHeader header_;
  std::string body_;
  size_t offset_ = 0;
  lorvane::Error err_;
};

// A request with `code` in its header, everything else zero, empty body.
Message NewMessage(MessageCode code);

// Reads one whole message from `stream` into `out` (replacing it): the
// 14-byte header, then exactly the announced number of body bytes, both
// possibly arriving in many pieces. Errors:
//  - a read error or the end of the stream during the header: returned;
//  - an announced length above kMaxBodyBytes: refused before allocating;
//  - the end of the stream inside the body: `out` holds the header and the
//    body bytes that did arrive, and kEndOfStream is returned;
//  - any other read error inside the body: returned at once.
lorvane::Error ReadMessage(ByteStream& stream, Message& out);

}  // namespace quorvex
