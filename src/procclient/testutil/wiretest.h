// Test helpers for the helper's record streams.
#pragma once

#include <string>
#include <vector>

#include "procclient/wire.h"

namespace orv::procclient::testutil {

// Decodes bytes as a peer would send them and then close the stream: the records up to and
// including the first error (at most 10 reads).
std::vector<core::Result<wire::Record>> DecodeAll(const std::string& bytes, std::size_t limit = wire::kMaxResponse);

}  // namespace orv::procclient::testutil
