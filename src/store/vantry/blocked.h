// The short form of a leader's answer.
#pragma once

#include <string>
#include <string_view>

namespace store {

std::string SummarizeAnswer(std::string_view body);

}  // namespace store
