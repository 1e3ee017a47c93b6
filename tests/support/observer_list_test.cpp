#include "support/observer_list.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace orvanta;

namespace {

// Three observers, "a", "b" and "c", added in that order, each writing its name and the round
// into `calls`. During the first announcement `act` runs once, from inside the call of the
// observer named `from`; the second announcement shows what the change left on the list.
struct Listeners {
  ObserverList<void(int)> list;
  std::vector<ObserverList<void(int)>::Id> ids;
  std::string calls;
};

struct Case {
  const char* what;
  const char* from;
  void (*act)(Listeners&);
  const char* first;
  const char* second;
};

const Case kCases[] = {
    {"nothing changes", "a", [](Listeners&) {}, "a1 (a) b1 c1 ", "a2 b2 c2 "},
    {"a removes b, whose turn has not come", "a",
     [](Listeners& run) { run.list.remove(run.ids[1]); }, "a1 (a) c1 ", "a2 c2 "},
    {"c removes a, called already", "c", [](Listeners& run) { run.list.remove(run.ids[0]); },
     "a1 b1 c1 (c) ", "b2 c2 "},
    {"b removes itself", "b", [](Listeners& run) { run.list.remove(run.ids[1]); }, "a1 b1 (b) c1 ",
     "a2 c2 "},
    {"a removes every observer", "a",
     [](Listeners& run) {
       for (const auto id : run.ids) run.list.remove(id);
     },
     "a1 (a) ", ""},
    {"a adds d, called from the next announcement on", "a",
     [](Listeners& run) {
       run.list.add([&run](int round) { run.calls += "d" + std::to_string(round) + " "; });
     },
     "a1 (a) b1 c1 ", "a2 b2 c2 d2 "},
    {"a removes an id that was never given", "a",
     [](Listeners& run) { run.list.remove(run.ids.back() + 100); }, "a1 (a) b1 c1 ", "a2 b2 c2 "},
    {"a removes c twice", "a",
     [](Listeners& run) {
       run.list.remove(run.ids[2]);
       run.list.remove(run.ids[2]);
     },
     "a1 (a) b1 ", "a2 b2 "},
};

TEST(ObserverList, ChangesDuringAnAnnouncement) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Listeners run;
    bool acted = false;
    for (const std::string name : {"a", "b", "c"}) {
      run.ids.push_back(run.list.add([&, name](int round) {
        run.calls += name + std::to_string(round) + " ";
        if (name == c.from && !acted) {
          acted = true;
          c.act(run);
          run.calls += "(" + name + ") ";  // the running callback's captures are still there
        }
      }));
    }

    run.list.notify(1);
    EXPECT_EQ(run.calls, c.first);
    run.calls.clear();
    run.list.notify(2);
    EXPECT_EQ(run.calls, c.second);
  }
}

TEST(ObserverList, AnIdIsNotGivenTwice) {
  ObserverList<void()> list;
  int first = 0;
  int second = 0;
  const auto id = list.add([&] { ++first; });
  list.remove(id);
  const auto next = list.add([&] { ++second; });
  EXPECT_NE(next, id);
  list.remove(id);  // the old id does not reach the new observer
  list.notify();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(ObserverList, ALockedListLetsAnObserverChangeTheList) {
  // Callbacks run outside the lock: an observer that adds or removes one does not deadlock.
  ObserverList<void(), std::mutex> list;
  int later = 0;
  ObserverList<void(), std::mutex>::Id self = 0;
  self = list.add([&] {
    list.add([&] { ++later; });
    list.remove(self);
  });
  list.notify();
  EXPECT_EQ(later, 0);
  list.notify();
  EXPECT_EQ(later, 1);
}

}  // namespace
