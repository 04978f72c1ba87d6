// Pieces of SQL text that the store's statements share: placeholder lists
// and the sortable form of a stored time. Values never go into SQL text; these
// only shape it.
#pragma once

#include <string>
#include <string_view>

namespace store {

// "?,?,?" for 3; "" below 1.
std::string Placeholders(int n);

// An SQL expression that turns a stored time (FormatTime: the fraction has
// its trailing zeros dropped, or is missing) into fixed-width text with nine
// fraction digits, so that two times order correctly as text. Compared raw,
// "...:05Z" sorts after "...:05.5Z" because 'Z' > '.'.
std::string SortableTimeSql(std::string_view expr);

// An SQL condition: the stored time in `column` is before the stored time
// bound to its one parameter, both compared in the form above.
std::string TimeBeforeSql(std::string_view column);

// An SQL expression that ranks a stored priority for ORDER BY: "high" 0,
// "normal" 1, anything else ("low") 2, so ascending order puts urgent work
// first.
std::string PriorityRankSql(std::string_view column);

}  // namespace store
