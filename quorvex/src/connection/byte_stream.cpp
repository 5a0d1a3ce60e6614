/*
 * Defines the error every stream read returns at end of stream.
 */
#include "connection/byte_stream.h"

namespace quorvex {

const lorvane::Error kEndOfStream = lorvane::Error::New("EOF");

}  // namespace quorvex
