/*
 * Groups waiting requests into shared runs and hands each the result of the run that took it in. A
 * requesting thread puts a waiter from its own stack into line_ and sleeps; a runner thread picks
 * a leader, fills a run around it and later reports its end, which sets the results and wakes the
 * waiters. One mutex guards the shared state, and the private helpers expect it to be held.
 * Because line_ and in_runs_ hold plain pointers to those stack objects, a waiter must be out of
 * both before its thread returns.
 */
#include "exporter/run_queue.h"

#include "measurement/run.h"

#include "measure/run_length.h"

#include <algorithm>
#include <map>
#include <set>

namespace probe {

namespace {

// The endpoints of a run being put together, and the sizes of the library
// runs they need: the k-th port of an address goes into library run k.
struct run_builder {
    int rounds = 0;
    std::set<endpoint> keys;
    std::vector<endpoint> order;
    std::map<endpoint, int> ports_of_address; // by host_of
    // Entry k-1 counts the addresses with at least k ports, so the sizes never rise from one entry
    // to the next.
    std::vector<int> run_sizes;

    // Returns only the endpoints that were new, which is what take_back needs to undo the call.
    // Ports 80 and 443 of one address and port 80 of another give run_sizes {2, 1}.
    std::vector<endpoint> add(const std::vector<endpoint>& endpoints) {
        std::vector<endpoint> added;
        for (const endpoint& key : endpoints) {
            if (!keys.insert(key).second) {
                continue;
            }
            added.push_back(key);
            order.push_back(key);
            int run = ++ports_of_address[host_of(key)];
            if (run > static_cast<int>(run_sizes.size())) {
                run_sizes.push_back(0);
            }
            ++run_sizes[static_cast<size_t>(run - 1)];
        }
        return added;
    }

    // Undoes the latest add and must be given exactly what it returned, because order is simply
    // cut at its tail.
    void take_back(const std::vector<endpoint>& added) {
        for (const endpoint& key : added) {
            keys.erase(key);
            int& ports = ports_of_address[host_of(key)];
            --run_sizes[static_cast<size_t>(ports - 1)];
            // As the sizes never rise along the vector, only the last one can reach 0.
            if (run_sizes.back() == 0) {
                run_sizes.pop_back();
            }
            --ports;
        }
        order.resize(order.size() - added.size());
    }

    double seconds() const {
        double total = 0;
        for (int size : run_sizes) {
            total += expected_run_seconds(size, rounds);
        }
        return total;
    }
};

std::chrono::steady_clock::duration in_clock_units(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

} // namespace

// Uses the same builder as start_run, so a request's own estimate agrees with the cost of a run
// holding it alone. Repeated endpoints count once.
double expected_endpoints_seconds(const std::vector<endpoint>& endpoints, int rounds) {
    run_builder builder;
    builder.rounds = rounds;
    builder.add(endpoints);
    return builder.seconds();
}

admission run_queue::wait_for_run(const run_request& request,
                                  std::shared_ptr<const shared_result>* out,
                                  const std::function<bool()>& give_up) {
    waiter me;
    me.request = &request;
    me.give_up = give_up ? &give_up : nullptr;
    me.own_seconds = expected_endpoints_seconds(request.endpoints, request.rounds);
    me.arrived = std::chrono::steady_clock::now();
    // With an answer due in 30 s and a run of 12 s, the request can wait 18 s at most.
    me.latest_start = request.answer_by - in_clock_units(me.own_seconds);
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) {
        return admission::closed;
    }
    if (std::chrono::steady_clock::now() > me.latest_start) {
        return admission::timed_out;
    }
    // A client that sent its request and closed at once never joins the
    // line, where every runner's turn would have to pass it.
    if (give_up && give_up()) {
        return admission::given_up;
    }
    line_.push_back(&me);
    changed_.notify_all();
    // While waiting, the request gives up at its latest start; once in a run
    // it waits for the run, which was planned to end in time.
    while (me.now == state::waiting || me.now == state::in_run) {
        // The check is called with mutex_ held, so it must not call back into the queue.
        if (me.now == state::waiting && give_up && give_up()) {
            line_.remove(&me);
            return admission::given_up;
        }
        if (me.now == state::waiting) {
            auto now = std::chrono::steady_clock::now();
            if (now >= me.latest_start) {
                line_.remove(&me);
                return admission::timed_out;
            }
            // With a check to ask, the sleep is cut to 100 ms so that it is asked again; without
            // one, only a notification or the deadline matters.
            waiters_changed_.wait_until(
                lock, give_up ? std::min(me.latest_start, now + std::chrono::milliseconds(100))
                              : me.latest_start);
        } else {
            // No deadline here: the runner still holds a pointer to this waiter, and end_run or
            // close will change its state.
            waiters_changed_.wait(lock);
        }
    }
    if (me.now == state::closed) {
        return admission::closed;
    }
    if (me.now == state::given_up) {
        return admission::given_up;
    }
    *out = me.result;
    return admission::granted;
}

bool run_queue::next_run(shared_run* out) {
    return next_run(out, steady_time::max());
}

// Compares by host_of, so a run on one port of an address also holds back requests for its other
// ports.
bool run_queue::addresses_free(const run_request& request) const {
    if (busy_addresses_.empty()) {
        return true;
    }
    for (const endpoint& key : request.endpoints) {
        if (busy_addresses_.count(host_of(key)) != 0) {
            return false;
        }
    }
    return true;
}

bool run_queue::next_run(shared_run* out, steady_time until,
                         std::chrono::steady_clock::duration gather) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!changed_.wait_until(lock, until, [&] { return closed_ || !line_.empty(); }) ||
            closed_) {
            return false;
        }
        auto now = std::chrono::steady_clock::now();
        auto head = next_leader(now);
        if (head == line_.end()) {
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            // The line is not empty, so the wait at the top of the loop would return at once and
            // spin. This sleep gives busy addresses time to come free and late waiters time to
            // leave.
            changed_.wait_until(lock, std::min(until, now + std::chrono::milliseconds(10)));
            continue;
        }
        // Only the requests about to be taken are asked whether their client
        // has gone (the others ask themselves every tenth of a second): a
        // sweep of a long line on every turn would hold the lock for it.
        if (gone(*head)) {
            line_.erase(head);
            waiters_changed_.notify_all();
            continue;
        }
        if (now < (*head)->arrived + gather) {
            if (now >= until) {
                return false;
            }
            // Waiting releases the lock, and the leader may leave the line meanwhile, so the loop
            // picks one afresh instead of using head again.
            changed_.wait_until(lock, std::min(until, (*head)->arrived + gather));
            continue;
        }
        start_run(head, now, out);
        return true;
    }
}

std::list<run_queue::waiter*>::iterator run_queue::next_leader(steady_time now) {
    // Waiters past their latest start are about to leave by themselves.
    // Of the others, the oldest of the address that led a run least
    // recently (one that never did first).
    auto head = line_.end();
    uint64_t head_led_at = 0;
    for (auto it = line_.begin(); it != line_.end(); ++it) {
        if (now > (*it)->latest_start || !addresses_free(*(*it)->request)) {
            continue;
        }
        auto led = led_at_.find((*it)->request->source);
        uint64_t led_at = led == led_at_.end() ? 0 : led->second;
        // The strict comparison keeps the earlier request on a tie. If source A last led at 5 and
        // B at 3, the first B request leads even when A's stand before it; a source with no entry
        // counts as 0, below any recorded turn.
        if (head == line_.end() || led_at < head_led_at) {
            head = it;
            head_led_at = led_at;
        }
    }
    return head;
}

// Needs a head that next_leader has just chosen under the same lock. The leader goes in without a
// check against max_run_seconds_; the others must fit around it.
void run_queue::start_run(std::list<waiter*>::iterator head, steady_time now, shared_run* out) {
    run_builder builder;
    builder.rounds = (*head)->request->rounds;
    builder.add((*head)->request->endpoints);
    steady_time end_by = (*head)->request->answer_by;
    led_at_[(*head)->request->source] = ++runs_led_;
    std::vector<std::list<waiter*>::iterator> taken{head};
    std::vector<std::list<waiter*>::iterator> left;
    for (auto it = line_.begin(); it != line_.end(); ++it) {
        waiter* candidate = *it;
        if (it == head || candidate->request->rounds != builder.rounds ||
            now > candidate->latest_start || !addresses_free(*candidate->request)) {
            continue;
        }
        if (gone(candidate)) {
            left.push_back(it);
            continue;
        }
        // Added on trial, since the cost depends on how the ports fall together with those already
        // in the run. A request that does not fit is taken back and the search goes on, as a
        // smaller one may still fit.
        std::vector<endpoint> added = builder.add(candidate->request->endpoints);
        double seconds = builder.seconds();
        steady_time candidate_end_by = std::min(end_by, candidate->request->answer_by);
        // The run must suit its most urgent member: if it would grow to 20 s and the candidate
        // needs its answer in 18 s, the candidate stays in the line.
        if (seconds <= max_run_seconds_ && now + in_clock_units(seconds) <= candidate_end_by) {
            end_by = candidate_end_by;
            taken.push_back(it);
        } else {
            builder.take_back(added);
        }
    }
    // Erased only now because erasing inside the loop would invalidate its iterator; the other
    // list iterators in taken stay valid.
    for (auto it : left) {
        line_.erase(it);
    }
    if (!left.empty()) {
        waiters_changed_.notify_all();
    }
    run_under_way& in_run = in_runs_[++runs_started_];
    in_run.endpoints = builder.order;
    for (auto it : taken) {
        (*it)->now = state::in_run;
        in_run.waiters.push_back(*it);
        line_.erase(it);
    }
    // Counts once per endpoint, so two ports of one address give 2, and end_run takes off the same
    // number. Marking comes after the search, so requests sharing an address with the leader could
    // still join.
    for (const endpoint& key : builder.order) {
        ++busy_addresses_[host_of(key)];
    }
    forget_absent_sources();
    out->id = runs_started_;
    out->rounds = builder.rounds;
    out->endpoints = builder.order;
    out->requests = static_cast<int>(in_run.waiters.size());
}

// Only marks the waiter; the caller must take it out of line_ before releasing the lock.
bool run_queue::gone(waiter* w) {
    if (w->give_up == nullptr || !(*w->give_up)()) {
        return false;
    }
    w->now = state::given_up;
    return true;
}

void run_queue::forget_absent_sources() {
    // Prunes only when the map has outgrown the line: with 10 requests waiting, at 37 entries. A
    // source dropped here counts as one that never led.
    if (led_at_.size() <= 2 * line_.size() + 16) {
        return;
    }
    std::map<std::string, uint64_t> kept;
    for (const waiter* w : line_) {
        auto led = led_at_.find(w->request->source);
        if (led != led_at_.end()) {
            kept.insert(*led);
        }
    }
    led_at_.swap(kept);
}

// After close the run has no waiters left, and this only frees its addresses and forgets it.
void run_queue::end_run(std::map<uint64_t, run_under_way>::iterator run,
                        const std::shared_ptr<const shared_result>& result) {
    for (waiter* w : run->second.waiters) {
        if (w->now == state::in_run) {
            w->now = state::done;
            w->result = result;
        }
    }
    for (const endpoint& key : run->second.endpoints) {
        auto busy = busy_addresses_.find(host_of(key));
        if (busy != busy_addresses_.end() && --busy->second == 0) {
            busy_addresses_.erase(busy);
        }
    }
    in_runs_.erase(run);
}

void run_queue::run_done(const std::shared_ptr<const shared_result>& result) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!in_runs_.empty()) {
            end_run(in_runs_.begin(), result);
        }
    }
    // Runners are woken too, because the freed addresses may let a held-back request lead.
    changed_.notify_all();
    waiters_changed_.notify_all();
}

void run_queue::run_done(uint64_t id, const std::shared_ptr<const shared_result>& result) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto run = in_runs_.find(id);
        // An unknown id changes nothing, so reporting the same run twice does not free its
        // addresses twice.
        if (run != in_runs_.end()) {
            end_run(run, result);
        }
    }
    changed_.notify_all();
    waiters_changed_.notify_all();
}

void run_queue::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        for (waiter* w : line_) {
            w->now = state::closed;
        }
        line_.clear();
        // The runs stay under way until their runner says they ended; their
        // waiters leave now.
        for (auto& run : in_runs_) {
            for (waiter* w : run.second.waiters) {
                w->now = state::closed;
            }
            // The waiters' stack objects vanish once their threads return, so a later end_run must
            // not find them here.
            run.second.waiters.clear();
        }
    }
    changed_.notify_all();
    waiters_changed_.notify_all();
}

int run_queue::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(line_.size());
}

bool run_queue::running() const {
    // Takes no lock itself: runs_under_way locks the mutex, which is not recursive.
    return runs_under_way() > 0;
}

int run_queue::runs_under_way() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(in_runs_.size());
}

bool run_queue::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

} // namespace probe
