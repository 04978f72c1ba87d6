// Compact JSON of any value that has a WriteJson overload (found by
// argument-dependent lookup beside its type), and of lists of them. Templates
// only, so there is no source file.
#pragma once

#include <string>
#include <vector>

#include "protocol/json_writer.h"

namespace protocol {

template <class T>
void WriteJson(JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& item : list) WriteJson(w, item);
  w.EndArray();
}

// Compact JSON of any record with a WriteJson overload, or of a list of them.
template <class T>
std::string ToJson(const T& value) {
  JsonWriter w;
  WriteJson(w, value);
  return w.Take();
}

// A list that prints as JSON null when it is empty.
template <class T>
std::string ToJsonListOrNull(const std::vector<T>& list) {
  return list.empty() ? std::string("null") : ToJson(list);
}

}  // namespace protocol
