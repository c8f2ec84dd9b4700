#include "merge/events/event_choice.hpp"

#include <cmath>

EventChoice::EventChoice(size_t count) : count_(count), leaves_(1), first_present_(count) {
    while (leaves_ < count_) leaves_ *= 2;
    heads_.assign(leaves_, Head{});
    winner_.assign(2 * leaves_, 0);
    for (size_t i = 0; i < leaves_; ++i) winner_[leaves_ + i] = static_cast<uint32_t>(i);
    build();
}

bool EventChoice::beats(uint32_t a, uint32_t b) const {
    const Head& x = heads_[a];
    const Head& y = heads_[b];
    if (x.timed != y.timed) return x.timed;
    if (x.timed) {
        if (x.time < y.time) return true;
        if (y.time < x.time) return false;
    }
    return a < b;
}

void EventChoice::set_head(size_t i, bool present, double time) {
    Head& h = heads_[i];
    h.time = time;
    h.present = present;
    h.timed = present && !std::isnan(time);
}

void EventChoice::advance_first_present() {
    while (first_present_ < count_ && !heads_[first_present_].present) ++first_present_;
}

void EventChoice::load(size_t i, bool present, double time) { set_head(i, present, time); }

void EventChoice::build() {
    for (size_t p = leaves_ - 1; p >= 1; --p) {
        const uint32_t l = winner_[2 * p];
        const uint32_t r = winner_[2 * p + 1];
        winner_[p] = beats(l, r) ? l : r;
    }
    first_present_ = 0;
    advance_first_present();
    find_runner_up();
}

void EventChoice::find_runner_up() {
    runner_up_ = kNoRival;
    if (leaves_ == 1) return;
    const uint32_t w = winner_[1];
    for (size_t p = leaves_ + w; p > 1; p /= 2) {
        const uint32_t rival = winner_[p ^ 1];
        if (runner_up_ == kNoRival || beats(rival, runner_up_)) runner_up_ = rival;
    }
}

void EventChoice::update(size_t i, bool present, double time) {
    set_head(i, present, time);
    if (present) {
        if (i < first_present_) first_present_ = i;
    } else if (i == first_present_) {
        advance_first_present();
    }

    const uint32_t leaf = static_cast<uint32_t>(i);
    if (leaf == winner_[1] && (runner_up_ == kNoRival || beats(leaf, runner_up_))) {
        // Still ahead of every subtree it met: every node on its path keeps it.
        return;
    }
    for (size_t p = (leaves_ + i) / 2; p >= 1; p /= 2) {
        const uint32_t l = winner_[2 * p];
        const uint32_t r = winner_[2 * p + 1];
        winner_[p] = beats(l, r) ? l : r;
    }
    find_runner_up();
}

size_t EventChoice::choose() const {
    if (first_present_ >= count_) return kNone;
    if (!heads_[first_present_].timed) return first_present_;  // a NaN first head stays the choice
    return winner_[1];
}
