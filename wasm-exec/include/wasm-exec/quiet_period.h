// A quiet period after which something kept warm for use to come (a
// sidecar) is let go: each use begins it again, and an owner's timer, asked
// for the period's length, calls `over` to learn whether it has passed with
// no use since, or else asks the timer again for the rest of it. Without a
// timer nothing is ever let go. Any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace qm::wasm {

class QuietPeriod {
 public:
  using Clock = std::chrono::steady_clock;
  // Asked to call `over` once `delay` has passed.
  using Timer = std::function<void(Clock::duration delay)>;

  // `clock` is Clock::now when empty (tests move it by hand).
  explicit QuietPeriod(Clock::duration length, std::function<Clock::time_point()> clock = {});

  // The owner's timer, or none (an empty one); with `warm`, something is
  // kept already and the period begins now.
  void set_timer(Timer timer, bool warm);
  bool has_timer() const;

  // A use: the period begins again, and the timer is armed unless it is.
  void begin();

  // The timer's call: true when a whole period has passed since the last
  // use (what is kept should go now); otherwise false, with the timer armed
  // again for the rest. `hold` keeps it for another whole period whatever
  // the time (something is being prepared).
  bool over(bool hold = false);

  Clock::duration length() const { return length_; }

 private:
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

  const Clock::duration length_;
  const std::function<Clock::time_point()> clock_;
  mutable std::mutex mu_;
  Timer timer_;
  Clock::time_point last_{};
  bool armed_ = false;
};

}  // namespace qm::wasm
