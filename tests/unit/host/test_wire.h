// The host tests' names for the test-side encoder of host-link frames
// (tests/support/wire.h) and the bounded wait (tests/support/threads.h).
#pragma once

#include "tests/support/bytes.h"
#include "tests/support/threads.h"
#include "tests/support/wire.h"

namespace vexa::host::test {

using vexa::test::Bytes;
using vexa::test::le16;
using vexa::test::le32;
inline Bytes concat(std::initializer_list<Bytes> parts) { return vexa::test::cat(parts); }

using vexa::test::body;
using vexa::test::crc16_bitwise;
using vexa::test::frame;
using vexa::test::notification_frame;
using vexa::test::parse_body;
using vexa::test::reply_frame;
using vexa::test::Request;

using vexa::test::eventually;

}  // namespace vexa::host::test
