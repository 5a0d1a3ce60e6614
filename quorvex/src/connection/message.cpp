#include "connection/message.h"

#include <algorithm>

namespace quorvex {
namespace {

// Below this capacity a std::string may keep its bytes inline, and moving
// it would move them; reserving past it pins the body on the heap so item
// views survive moves of the Message.
constexpr size_t kHeapBodyBytes = 64;
// Bodies up to this size are allocated whole from the announced length;
// larger ones grow as they arrive.
constexpr size_t kBodyGrowthBytes = size_t{1} << 20;

// The longest prefix of at most `limit` bytes that does not end inside a
// UTF-8 sequence. Backs off at most 3 bytes; stray continuation bytes
// (invalid text) are cut where they fall.
size_t PieceLength(std::string_view rest, size_t limit) {
  if (rest.size() <= limit) return rest.size();
  size_t cut = limit;
  // Walk back over continuation bytes to the lead byte of the sequence the
  // cut falls in; cut before it if the sequence would be torn.
  size_t lead = cut;
  while (lead > 0 && cut - lead < 3 && (static_cast<unsigned char>(rest[lead]) & 0xC0) == 0x80) --lead;
  if (lead != cut && lead > 0) {
    const unsigned char b = static_cast<unsigned char>(rest[lead]);
    const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (lead + need > cut) cut = lead;
  }
  return cut;
}

}  // namespace

Message NewMessage(MessageCode code) {
  Message m;
  m.header_.SetCode(code);
  return m;
}

std::string Message::TakeBody() noexcept {
  offset_ = 0;
  return std::move(body_);
}

void Message::Set(const HostValue& value) {
  const ListItem item = NewListItem(value);
  if (item.data().size() > kMaxListItemPayload && !err_)
    err_ = lorvane::Errorf("list item of %d bytes exceeds the limit of %d bytes",
                           {item.data().size(), kMaxListItemPayload});
  item.Dump(body_);
}

void Message::AddRaw(std::string_view bytes) { body_.append(bytes); }

void Message::SetSQLText(std::string_view sql) {
  if (sql.empty()) {
    Set(std::string());
    return;
  }
  size_t pieces = 0;
  for (std::string_view rest = sql; !rest.empty(); ++pieces)
    rest.remove_prefix(PieceLength(rest, kSQLTextPieceBytes));
  Set(static_cast<int64_t>(pieces));
  for (std::string_view rest = sql; !rest.empty();) {
    const size_t n = PieceLength(rest, kSQLTextPieceBytes);
    Set(rest.substr(0, n));
    rest.remove_prefix(n);
  }
}

void Message::Dump(uint32_t count, std::string& out) {
  header_.SetLength(static_cast<uint32_t>(body_.size()));
  header_.SetCount(count);
  out.reserve(out.size() + MessageHeader::kSize + body_.size());
  out.append(header_.view());
  out.append(body_);
}

std::string Message::Dump(uint32_t count) {
  std::string out;
  Dump(count, out);
  return out;
}

lorvane::Error Message::GetRaw(uint16_t& dest) noexcept {
  if (offset_ > body_.size() || body_.size() - offset_ < 2)
    return lorvane::Error::New("insufficient data for uint16");
  const auto* p = reinterpret_cast<const uint8_t*>(body_.data()) + offset_;
  dest = static_cast<uint16_t>(p[0] | (p[1] << 8));
  offset_ += 2;
  return {};
}

lorvane::Error Message::GetRaw(bool& dest) noexcept {
  if (offset_ > body_.size() || body_.size() - offset_ < 2)
    return lorvane::Error::New("insufficient data for bool");
  const auto* p = reinterpret_cast<const uint8_t*>(body_.data()) + offset_;
  dest = (p[0] | (p[1] << 8)) == 1;
  offset_ += 2;
  return {};
}

lorvane::Error Message::GetRaw(Bytes& dest) noexcept {
  const size_t at = std::min(offset_, body_.size());
  dest = Bytes(std::string_view(body_).substr(at));
  offset_ = body_.size();
  return {};
}

lorvane::Error Message::UnknownRawType(const std::string& type_name) {
  return lorvane::Errorf("unknown type: %s", {type_name});
}

lorvane::Error ReadMessage(ByteStream& stream, Message& out) {
  out = Message();
  auto& header = out.header_.bytes();
  size_t got = 0;
  while (got < MessageHeader::kSize) {
    auto n = stream.Read(reinterpret_cast<char*>(header.data()) + got, MessageHeader::kSize - got);
    if (!n.ok()) return n.error();
    if (*n == 0) return kEndOfStream;  // a stream that stalls at 0 bytes has ended
    got += *n;
  }
  const uint32_t length = out.header_.GetLength();
  if (length > kMaxBodyBytes)
    return lorvane::Errorf("message body of %d bytes exceeds the limit of %d bytes", {length, kMaxBodyBytes});
  // The buffer grows with the bytes that actually arrive, never more than
  // kBodyGrowthBytes (or the size already read) ahead of them: a peer that
  // announces a large body and then stops, or bytes out of step read as a
  // header, cost no more memory than they delivered.
  out.body_.reserve(std::max<size_t>(std::min<size_t>(length, kBodyGrowthBytes), kHeapBodyBytes));
  got = 0;
  while (got < length) {
    if (got == out.body_.size())
      out.body_.resize(std::min<size_t>(length, got + std::max<size_t>(got, kBodyGrowthBytes)));
    auto n = stream.Read(out.body_.data() + got, out.body_.size() - got);
    if (!n.ok()) {
      // Keep only what arrived: zero filler would read as items.
      out.body_.resize(got);
      return n.error();
    }
    if (*n == 0) {
      out.body_.resize(got);
      return kEndOfStream;
    }
    got += *n;
  }
  return {};
}

}  // namespace quorvex
