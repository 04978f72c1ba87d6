// The board's HTML pages, drawn on the server from what board_reads read.
// Times are shown relative to `now`, with the stored time as a tooltip;
// `generation` is the change feed's as the page's data was read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "serve/board_reads.h"
#include "serve/needs_you_html.h"

namespace serve {

// `/`: what needs a person in any run, then every run with its status, how
// many things of it need a person, its tasks counted by status, and when it
// last changed.
std::string RunsPage(const std::vector<RunSummary>& runs, const Time& now, uint64_t generation, AnswerForms forms);
// `/threads/<thread>`: the thread's messages in order, its lease, the
// artifacts' paths.
std::string ThreadPageHtml(const ThreadPage& page, const Time& now, uint64_t generation);
// A page that says what went wrong, for 4xx and 5xx answers.
std::string ErrorPage(int status, std::string_view message);

// <time> with the relative time shown and the stored time as its tooltip.
std::string TimeHtml(const Time& t, const Time& now);

}  // namespace serve
