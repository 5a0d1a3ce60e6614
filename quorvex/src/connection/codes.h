// Message codes of the native protocol: the two bytes at header offsets 12
// and 13 that name a request's operation, and the reply statuses the client
// looks at. Object and global codes are one byte 0x41..0x5D then 0xC2.
// Then the fixed integer items some requests carry: the server expects
// exactly these values in these places.
#pragma once

#include <cstdint>

namespace quorvex {

struct MessageCode {
  uint8_t first;
  uint8_t second;
  friend constexpr bool operator==(MessageCode a, MessageCode b) {
    return a.first == b.first && a.second == b.second;
  }
};

namespace codes {

/// "HS": handshake, the connection's first message (raw client protocol version).
inline constexpr MessageCode kHandshake{'H', 'S'};
/// "CN": login with namespace, scrambled credentials and client identity.
inline constexpr MessageCode kConnect{'C', 'N'};
/// "DC": disconnect; no reply is read.
inline constexpr MessageCode kDisconnect{'D', 'C'};
/// "DQ": direct query; answered by a statement description, then the first rows.
inline constexpr MessageCode kDirectQuery{'D', 'Q'};
/// "FD": fetch the next batch of rows.
inline constexpr MessageCode kFetchData{'F', 'D'};
/// "JS": fetch a long value's stream; the reply body is the raw content.
inline constexpr MessageCode kFetchStream{'J', 'S'};
/// "OE": get the message text of an SQLCODE.
inline constexpr MessageCode kGetErrorInfo{'O', 'E'};
/// "DU": direct update (first batch, or every batch when not prepared).
inline constexpr MessageCode kDirectUpdate{'D', 'U'};
/// "PU": prepared update, later batches of a prepared statement.
inline constexpr MessageCode kPreparedUpdate{'P', 'U'};
/// "TC": commit.
inline constexpr MessageCode kCommit{'T', 'C'};
/// "TR": rollback.
inline constexpr MessageCode kRollback{'T', 'R'};
/// Class method call returning a value.
inline constexpr MessageCode kClassMethodValue{0x4B, 0xC2};
/// Class method call without a value.
inline constexpr MessageCode kClassMethodVoid{0x4C, 0xC2};
/// Instance method call returning a value.
inline constexpr MessageCode kMethodValue{0x5B, 0xC2};
/// Instance method call without a value.
inline constexpr MessageCode kMethodVoid{0x5C, 0xC2};
/// Property read of an object.
inline constexpr MessageCode kPropertyGet{0x5D, 0xC2};
/// Whether a global node is defined.
inline constexpr MessageCode kGlobalIsDefined{0x49, 0xC2};
/// Set a global node.
inline constexpr MessageCode kGlobalSet{0x42, 0xC2};
/// Kill a global node.
inline constexpr MessageCode kGlobalKill{0x43, 0xC2};
/// Get a global node's value.
inline constexpr MessageCode kGlobalGet{0x41, 0xC2};
/// Next or previous subscript of a global (direction 3 or 7 in the body).
inline constexpr MessageCode kGlobalOrder{0x45, 0xC2};

/// Reply status: success.
inline constexpr int16_t kStatusOK = 0;
/// Reply status: success, no more data after this batch.
inline constexpr int16_t kStatusNoMoreData = 100;
/// Reply status to "CN": login refused; the first body item is the reason.
inline constexpr int16_t kStatusLoginRefused = 417;

/// "CN" item 10, after the client's identity texts: fixed value the server expects.
inline constexpr int64_t kLoginItem10 = 1;
/// "CN" item 11: fixed value the server expects.
inline constexpr int64_t kLoginItem11 = 0;
/// "CN" item 12, the last: fixed value the server expects.
inline constexpr int64_t kLoginItem12 = 37;

/// "DQ" and "DU": first integer of each parameter's descriptor pair; fixed value the server expects.
inline constexpr int64_t kParameterDescriptor = 99;
/// "DQ": second integer of each parameter's descriptor pair; fixed value the server expects.
inline constexpr int64_t kQueryParameterDescriptor2 = 4;
/// "DU": second integer of each parameter's descriptor pair; fixed value the server expects.
inline constexpr int64_t kUpdateParameterDescriptor2 = 1;
/// "DQ": the integer between the descriptor pairs and the repeated count; fixed value the server expects.
inline constexpr int64_t kQueryParametersItem = 1;

/// "DU" item 5, "PU" item 2 and packed "PU" item 3, after an empty text: fixed value the server expects.
inline constexpr int64_t kUpdateValuesItem1 = 0;
/// "DU" item 6 and "PU" item 3, before the value count: fixed value the server expects.
inline constexpr int64_t kUpdateValuesItem2 = 1;
/// Packed "PU" (fast insert) item 4, before the packed values: fixed value the server expects.
inline constexpr int64_t kPackedUpdateItem = 1;
/// Packed "PU" item 4 when the first reply announced an empty head; an empty text follows it.
inline constexpr int64_t kPackedUpdateEmptyHeadItem = 2;
/// kGlobalIsDefined: the integer after the subscripts; fixed value the server expects.
inline constexpr int64_t kGlobalIsDefinedItem = 0;

/// "JS" item 2, after the stream handle: fixed value the server expects.
inline constexpr int64_t kFetchStreamItem = -1;

}  // namespace codes
}  // namespace quorvex
