// Server code: class methods, methods and properties of server objects,
// and the server version; plus the exchange every object and global call
// shares.
#include <vector>

#include "connection/codes.h"
#include "connection/connection_impl.h"
#include "connection/message.h"
#include "quorvex/connection.h"

namespace quorvex {
namespace {

// The body items of a call: the fixed head, then the argument count and the
// arguments themselves.
std::vector<HostValue> WithArgs(std::initializer_list<HostValue> head, std::span<const HostValue> args) {
  std::vector<HostValue> items(head);
  items.emplace_back(static_cast<int64_t>(args.size()));
  items.insert(items.end(), args.begin(), args.end());
  return items;
}

}  // namespace

lorvane::Error ConnectionImpl::ObjectCall(uint8_t code, std::span<const HostValue> items,
                                          const ItemDestination* dest) {
  Message req = NewMessage(MessageCode{code, 0xC2});
  for (const HostValue& item : items) req.Set(item);
  Message reply;
  if (lorvane::Error err = Exchange(req, reply)) return err;
  // The status is not examined: a server-side failure is not reported here.
  object_reply_ = reply.TakeBody();
  if (dest) {
    size_t pos = 0;
    dest->Store(GetListItem(object_reply_, pos));
  }
  return {};
}

lorvane::Error Connection::ClassMethod(std::string_view cls, std::string_view method, ItemDestination dest,
                                       std::span<const HostValue> args) {
  const auto items = WithArgs({cls, method}, args);
  return impl_->ObjectCall(codes::kClassMethodValue.first, items, &dest);
}

lorvane::Error Connection::ClassMethodVoid(std::string_view cls, std::string_view method,
                                           std::span<const HostValue> args) {
  const auto items = WithArgs({cls, method}, args);
  return impl_->ObjectCall(codes::kClassMethodVoid.first, items, nullptr);
}

lorvane::Error Connection::Method(const Oref& object, std::string_view method, ItemDestination dest,
                                  std::span<const HostValue> args) {
  const auto items = WithArgs({object, method}, args);
  return impl_->ObjectCall(codes::kMethodValue.first, items, &dest);
}

lorvane::Error Connection::MethodVoid(const Oref& object, std::string_view method,
                                      std::span<const HostValue> args) {
  // The same object-reference item as Method: a server resolves the object
  // from that item's type, not from plain text.
  const auto items = WithArgs({object, method}, args);
  return impl_->ObjectCall(codes::kMethodVoid.first, items, nullptr);
}

lorvane::Error Connection::PropertyGet(const Oref& object, std::string_view property, ItemDestination dest) {
  const HostValue items[] = {object, property};
  return impl_->ObjectCall(codes::kPropertyGet.first, items, &dest);
}

lorvane::Result<std::string> Connection::ServerVersion() {
  std::string version;
  if (lorvane::Error err = ClassMethod("%SYSTEM.Version", "GetVersion", version)) return err;
  return version;
}

}  // namespace quorvex
