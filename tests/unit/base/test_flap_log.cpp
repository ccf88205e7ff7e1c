#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/flap_log.hpp"

namespace {

using ostrel::FlapLog;
using Line = FlapLog::Line;

// Changes at these times, each after asking for a due summary as a poll does: what each change
// is logged as, and how many changes the summaries in between told.
struct Case {
  const char *what;
  std::vector<double> times;
  std::vector<Line> lines;
  int summed_up; // changes told by summaries before the last change
};

TEST(FlapLog, TellsChangesInFullUntilTheyComeTooOftenThenSumsThemUp) {
  const std::vector<Line> five(FlapLog::FULL_CHANGES, Line::full);
  const auto then = [&](std::vector<Line> more) {
    std::vector<Line> all = five;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Case cases[] = {
      {"slow changes, 15 s apart", {0, 15, 30, 45, 60, 75, 90}, then({Line::full, Line::full}), 0},
      {"six within a minute", {0, 10, 20, 30, 40, 50}, then({Line::spell}), 0},
      {"six just over a minute", {0, 10, 20, 30, 40, 60}, then({Line::full}), 0},
      {"counted in the spell",
       {0, 1, 2, 3, 4, 5, 6, 7},
       then({Line::spell, Line::counted, Line::counted}),
       0},
      // The two counted changes are summed up at 65 s, a minute after the spell's first line.
      {"summed up a minute on",
       {0, 1, 2, 3, 4, 5, 6, 7, 65},
       then({Line::spell, Line::counted, Line::counted, Line::counted}),
       2},
      // A quiet minute after the last change, with nothing left to tell: in full again.
      {"in full after a quiet minute", {0, 1, 2, 3, 4, 5, 66}, then({Line::spell, Line::full}), 0},
      {"in full after the summary and a quiet minute",
       {0, 1, 2, 3, 4, 5, 6, 127},
       then({Line::spell, Line::counted, Line::full}),
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FlapLog log;
    std::vector<Line> got;
    int summed_up = 0;
    for (const double t : c.times) {
      // Polls every 0.5 s up to the change, as the reader asks at each.
      for (double p = got.empty() ? t : c.times[got.size() - 1]; p < t; p += 0.5)
        if (const auto s = log.due(p))
          summed_up += s->changes;
      if (const auto s = log.due(t))
        summed_up += s->changes;
      got.push_back(log.change(t));
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(summed_up, c.summed_up);
  }
}

} // namespace
