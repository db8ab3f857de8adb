#include "analysis/ranking.h"

#include <cmath>

static bool is_failed(const target_result* node) {
    return node->target->status != PROBE_OK;
}

// The ranking's rule, as insertion into the list built so far: a usable node
// goes before the first failed node or the first strictly greater score, a
// failed node before the first failed node. So the failed nodes end in the
// reverse of the order taken, and the usable ones in ascending score, equal
// scores in the order taken. A NaN score stops no one and is greater than
// nothing, so a usable NaN node lands right behind the node then holding the
// highest score (the later of equal ones) and any NaN nodes already behind
// it, or in front of all when no scored node had been taken yet; and stays
// there, for every later node goes in front of the highest score or behind
// it and its NaN nodes alike. Below, each NaN node is moved behind that
// node as it is taken, and a scored node with the NaN nodes behind it is
// sorted as one unit by its score: n log n, and the same order.

// The last node of the unit that begins at `head`: the NaN nodes behind it.
static target_result* unit_tail(target_result* head) {
    while (head->next != nullptr && std::isnan(head->next->score)) {
        head = head->next;
    }
    return head;
}

// A chain of units that keeps its head and tail.
struct unit_chain {
    target_result* head;
    target_result* tail;
};

static void append(unit_chain* chain, target_result* first, target_result* last) {
    if (chain->head == nullptr) {
        chain->head = first;
    } else {
        chain->tail->next = first;
    }
    chain->tail = last;
    last->next = nullptr;
}

// Merges two sorted chains of units, all of `earlier`'s taken before any of
// `later`'s: a unit of `later` goes first only on a strictly lower score.
static target_result* merge_units(target_result* earlier, target_result* later) {
    unit_chain merged = {nullptr, nullptr};
    while (earlier != nullptr && later != nullptr) {
        target_result** from = later->score < earlier->score ? &later : &earlier;
        target_result* first = *from;
        target_result* last = unit_tail(first);
        *from = last->next;
        append(&merged, first, last);
    }
    target_result* rest = earlier != nullptr ? earlier : later;
    if (merged.head == nullptr) {
        return rest;
    }
    merged.tail->next = rest;
    return merged.head;
}

// Bottom-up: pending[k] holds 2^k units taken before any unit in
// pending[k - 1], so every merge knows which side was taken first.
static const int MERGE_LEVELS = 64;

static target_result* sort_units(target_result* list) {
    target_result* pending[MERGE_LEVELS] = {};
    while (list != nullptr) {
        target_result* unit = list;
        target_result* last = unit_tail(unit);
        list = last->next;
        last->next = nullptr;
        int level = 0;
        for (; level < MERGE_LEVELS - 1 && pending[level] != nullptr; ++level) {
            unit = merge_units(pending[level], unit);
            pending[level] = nullptr;
        }
        pending[level] = level == MERGE_LEVELS - 1 ? merge_units(pending[level], unit) : unit;
    }
    target_result* sorted = nullptr;
    for (target_result* run : pending) {
        if (run != nullptr) {
            sorted = merge_units(run, sorted);
        }
    }
    return sorted;
}

void rank_targets(probe_result* result) {
    unit_chain leading_nan = {nullptr, nullptr}; // taken before any scored node
    unit_chain usable = {nullptr, nullptr};      // units in the order taken
    target_result* failed = nullptr;             // in the reverse of the order taken
    target_result* highest = nullptr;            // tail of the highest score's unit
    double highest_score = 0.0;
    target_result* remaining = result->results;
    while (remaining != nullptr) {
        target_result* taken = remaining;
        remaining = remaining->next;
        taken->next = nullptr;
        if (is_failed(taken)) {
            taken->next = failed;
            failed = taken;
        } else if (std::isnan(taken->score)) {
            if (highest == nullptr) {
                append(&leading_nan, taken, taken);
            } else {
                taken->next = highest->next;
                highest->next = taken;
                if (usable.tail == highest) {
                    usable.tail = taken;
                }
                highest = taken;
            }
        } else {
            append(&usable, taken, taken);
            if (highest == nullptr || !(taken->score < highest_score)) {
                highest = taken;
                highest_score = taken->score;
            }
        }
    }
    target_result* sorted = sort_units(usable.head);
    unit_chain ranked = {nullptr, nullptr};
    if (leading_nan.head != nullptr) {
        append(&ranked, leading_nan.head, leading_nan.tail);
    }
    if (sorted != nullptr) {
        target_result* last = sorted;
        while (last->next != nullptr) {
            last = last->next;
        }
        append(&ranked, sorted, last);
    }
    if (ranked.head == nullptr) {
        result->results = failed;
    } else {
        ranked.tail->next = failed;
        result->results = ranked.head;
    }
}

void report_results(probe_result* result, target_callback on_target, summary_callback on_summary) {
    if (on_target != nullptr) {
        for (target_result* node = result->results; node != nullptr;) {
            target_result* current = node;
            on_target(current);
            node = current->next;
        }
    }
    if (on_summary != nullptr) {
        on_summary(result);
    }
}
