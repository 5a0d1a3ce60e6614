// Globals: get, set, kill, walk and test nodes of the server's sparse arrays.
#include <vector>

#include "connection/codes.h"
#include "connection/connection_impl.h"
#include "quorvex/connection.h"

namespace quorvex {
namespace {

// Global name, subscript count, subscripts: the head of every global request.
std::vector<HostValue> Node(std::string_view global, std::span<const HostValue> subs, size_t extra) {
  std::vector<HostValue> items;
  // Reserves two slots for the name and count, plus `extra` for the items callers append after the
  // subscripts, so those appends do not reallocate.
  items.reserve(2 + subs.size() + extra);
  items.emplace_back(global);
  // The count covers only the subscripts, never the value or flag appended later.
  items.emplace_back(static_cast<int64_t>(subs.size()));
  items.insert(items.end(), subs.begin(), subs.end());
  return items;
}

}  // namespace

lorvane::Error Connection::GlobalGet(std::string_view global, ItemDestination dest,
                                     std::span<const HostValue> subs) {
  // ObjectCall does not check the reply status, so a server-side failure still returns no error
  // here.
  return impl_->ObjectCall(codes::kGlobalGet.first, Node(global, subs, 0), &dest);
}

lorvane::Error Connection::GlobalSet(std::string_view global, const HostValue& value,
                                     std::span<const HostValue> subs) {
  auto items = Node(global, subs, 1);
  items.push_back(value);  // after the subscripts, not counted among them
  return impl_->ObjectCall(codes::kGlobalSet.first, items, nullptr);
}

lorvane::Error Connection::GlobalKill(std::string_view global, std::span<const HostValue> subs) {
  return impl_->ObjectCall(codes::kGlobalKill.first, Node(global, subs, 0), nullptr);
}

// Asks for the subscript next to `current` at the level below `subs`, in the given direction; e.g.
// subs {1} and current "a" send the global, 2, 1, "a", direction.
lorvane::Result<bool> Connection::GlobalOrder(std::string_view global, std::string& current,
                                              std::span<const HostValue> subs, int64_t direction) {
  std::vector<HostValue> items;
  items.reserve(subs.size() + 4);
  items.emplace_back(global);
  items.emplace_back(static_cast<int64_t>(subs.size() + 1));  // the current subscript counts
  items.insert(items.end(), subs.begin(), subs.end());
  items.emplace_back(current);
  items.emplace_back(direction);
  std::string neighbour;
  const ItemDestination dest = ItemDestination::Of(neighbour);
  if (lorvane::Error err = impl_->ObjectCall(codes::kGlobalOrder.first, items, &dest)) return err;
  // Only reached on success, so a failed call leaves `current` unchanged; an empty reply yields an
  // empty subscript and false.
  current = std::move(neighbour);
  return !current.empty();
}

std::pair<bool, bool> Connection::GlobalIsDefined(std::string_view global, std::span<const HostValue> subs) {
  auto items = Node(global, subs, 1);
  items.emplace_back(codes::kGlobalIsDefinedItem);
  uint8_t d = 0;
  const ItemDestination dest = ItemDestination::Of(d);
  // Any failure is dropped and reads the same as a reply of 0.
  if (impl_->ObjectCall(codes::kGlobalIsDefined.first, items, &dest)) return {false, false};
  // The first flag is d's units digit being 1, the second is d reaching 10: 11 gives {true, true},
  // 10 gives {false, true}.
  return {d % 10 == 1, d >= 10};
}

}  // namespace quorvex
