// Timer: functions run at points in time, on one thread of the timer's own.
//
// For a time limit that no thread waits out: a call whose answer arrives by callback still has to
// end when its time is up and nothing else has ended it. An entry runs once, at its time or soon
// after, unless it is cancelled first. The thread starts with the first entry and ends with the
// Timer. It sleeps until the earliest entry and is woken only by an entry earlier than that, so
// entries made one after another with the same time limit (the usual case) never wake it, and an
// entry cancelled before its time costs it nothing but a look when that time comes.
//
// Threads: At and Cancel from any thread, also from inside a running function. Functions run one
// at a time on the timer's thread, outside the timer's lock; they must return promptly (a slow one
// holds up those after it) and own what they touch. The destructor waits for a function that is
// running, unless that function is the one destroying the Timer (the thread then finishes on its
// own); entries still waiting never run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/context.h"

namespace ovrin {

class Timer {
 public:
  // Names one entry, for Cancel.
  struct Entry {
    Clock::time_point when;
    uint64_t seq = 0;
  };

  Timer();
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs fn on the timer's thread once `when` has come (at once when it has passed already).
  Entry At(Clock::time_point when, std::function<void()> fn);
  // Takes the entry out; true when it had not started, and now never will.
  bool Cancel(const Entry& entry);

 private:
  struct State;
  static void Loop(const std::shared_ptr<State>& s);

  std::shared_ptr<State> state_;
};

}  // namespace ovrin
