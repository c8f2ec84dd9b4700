/*
 * Sizes the tournament tree and fills its inner nodes from the leaves, so that later changes of
 * one head need only replay a single path.
 */
#include "merge/events/event_choice.hpp"

void EventChoice::reset(size_t count) {
    count_ = count;
    leaves_ = 1;
    first_present_ = count;
    while (leaves_ < count_) leaves_ *= 2;
    nodes_.assign(2 * leaves_, node(kLast, 0));
    for (size_t i = 0; i < leaves_; ++i) nodes_[leaves_ + i] = node(kLast, i);
    present_.assign(leaves_, 0);
    nan_.assign(leaves_, 0);
    build();
}

void EventChoice::build() {
    // Children come before their parent; with a single leaf the loop is skipped, node 1 being that
    // leaf.
    for (size_t p = leaves_ - 1; p >= 1; --p) {
        const Node l = nodes_[2 * p];
        const Node r = nodes_[2 * p + 1];
        nodes_[p] = r < l ? r : l;
    }
    first_present_ = 0;
    advance_first_present();
}
