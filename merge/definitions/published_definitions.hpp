// The strings, files, regions and call sites unified so far, published for
// the threads that read the processes' definitions ahead of the pass: they
// look up what a process defines while the pass, in its own thread, goes on
// adding to them.
//
// Only the pass adds, and a definition once added keeps its global id, so
// whatever a reader finds is what the pass itself would find when it comes to
// that process. A reader may miss a definition the pass is adding just then
// (or one added after the reader took the table it searches): the process's
// record is then handled by the pass as usual.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "merge/definitions/hashing.hpp"

// Entries (Node: a `hash` member and whatever the caller compares) in a flat
// open-addressing table of pointers. Entries never move and are never
// changed once entered; a growing table is published as a new array, and the
// arrays replaced stay until the table goes, for readers still searching them.
template <typename Node>
class PublishedTable {
public:
    PublishedTable() = default;
    PublishedTable(const PublishedTable&) = delete;
    PublishedTable& operator=(const PublishedTable&) = delete;

    // The entry of that hash for which same(entry) holds, or null. Any thread.
    template <typename Same>
    const Node* find(uint64_t hash, Same same) const {
        const Array* array = current_.load(std::memory_order_acquire);
        if (!array) return nullptr;
        for (size_t i = hash & array->mask;; i = (i + 1) & array->mask) {
            const Node* node = array->slots[i].load(std::memory_order_acquire);
            if (!node) return nullptr;
            if (node->hash == hash && same(*node)) return node;
        }
    }

    // Starts fetching into the caches what a find of that hash reads first:
    // the slot it starts at, or (`entry`, once the slot is fetched) the
    // entry that slot holds. Any thread.
    void fetch(uint64_t hash, bool entry) const {
        const Array* array = current_.load(std::memory_order_acquire);
        if (!array) return;
        const std::atomic<const Node*>& slot = array->slots[hash & array->mask];
        if (!entry) {
            __builtin_prefetch(&slot);
        } else if (const Node* node = slot.load(std::memory_order_relaxed)) {
            __builtin_prefetch(node);
        }
    }

    // Enters a copy of the node, which find does not find. The adding thread
    // only.
    const Node* add(const Node& node) {
        const Array* array = current_.load(std::memory_order_relaxed);
        if (!array || 2 * (count_ + 1) > array->mask + 1) array = grow();
        const Node* entered = &nodes_.emplace_back(node);
        place(*array, entered);
        ++count_;
        return entered;
    }

    // Entries entered.
    size_t size() const { return count_; }

private:
    struct Array {
        explicit Array(size_t capacity)
            : mask(capacity - 1), slots(std::make_unique<std::atomic<const Node*>[]>(capacity)) {}
        size_t mask;
        std::unique_ptr<std::atomic<const Node*>[]> slots;
    };

    static void place(const Array& array, const Node* node) {
        size_t i = node->hash & array.mask;
        while (array.slots[i].load(std::memory_order_relaxed)) i = (i + 1) & array.mask;
        array.slots[i].store(node, std::memory_order_release);
    }

    const Array* grow() {
        const Array* old = current_.load(std::memory_order_relaxed);
        auto array = std::make_unique<Array>(old ? 2 * (old->mask + 1) : 1024);
        for (const Node& node : nodes_) place(*array, &node);
        const Array* published = array.get();
        arrays_.push_back(std::move(array));
        current_.store(published, std::memory_order_release);
        return published;
    }

    std::atomic<const Array*> current_{nullptr};
    std::vector<std::unique_ptr<Array>> arrays_;  // every array made, the current one last
    std::deque<Node> nodes_;                      // (a deque: entries keep their place as it grows)
    size_t count_ = 0;
};

class PublishedDefinitions {
public:
    static constexpr uint32_t kAbsent = 0xFFFFFFFFu;

    PublishedDefinitions() : serial_(next_serial().fetch_add(1, std::memory_order_relaxed) + 1) {}
    PublishedDefinitions(const PublishedDefinitions&) = delete;
    PublishedDefinitions& operator=(const PublishedDefinitions&) = delete;

    // A number no other set of published definitions in this program has
    // had: what was found in one is known to belong to it.
    uint64_t serial() const { return serial_; }

    // Look-ups, from any thread: the global id, or kAbsent.
    uint32_t find_string(std::string_view text, uint64_t hash) const {
        const StringNode* node = strings_.find(hash, [&](const StringNode& entry) {
            return entry.length == text.size() && same_bytes(entry.text(), text.data(), text.size());
        });
        return node ? node->id : kAbsent;
    }
    uint32_t find_file(uint32_t name) const { return find_quad(files_, IdQuad{name, 0, 0, 0}); }
    uint32_t find_region(const IdQuad& key) const { return find_quad(regions_, key); }
    uint32_t find_call_site(const IdQuad& key) const { return find_quad(call_sites_, key); }

    // Fetching ahead of a look-up (see PublishedTable::fetch), by the hash
    // the look-up will use: the text's hash_text for a string, IdQuadHash of
    // the key otherwise (a file's key is its name and three zeros).
    enum class Table : uint8_t { none, strings, files, regions, call_sites };
    void fetch(Table table, uint64_t hash, bool entry) const {
        switch (table) {
            case Table::strings: strings_.fetch(hash, entry); break;
            case Table::files: files_.fetch(hash, entry); break;
            case Table::regions: regions_.fetch(hash, entry); break;
            case Table::call_sites: call_sites_.fetch(hash, entry); break;
            case Table::none: break;
        }
    }

    // Entries, from the pass's thread, as it gives a definition its global id.
    void add_string(std::string_view text, uint64_t hash, uint32_t id) {
        StringNode node{};
        node.hash = hash;
        node.length = static_cast<uint32_t>(text.size());
        node.id = id;
        if (text.size() <= StringNode::kInline) {
            if (!text.empty()) std::memcpy(node.inline_text, text.data(), text.size());
        } else {
            node.external = keep_text(text);
        }
        strings_.add(node);
    }
    void add_file(uint32_t name, uint32_t id) { add_quad(files_, IdQuad{name, 0, 0, 0}, id); }
    void add_region(const IdQuad& key, uint32_t id) { add_quad(regions_, key, id); }
    void add_call_site(const IdQuad& key, uint32_t id) { add_quad(call_sites_, key, id); }

private:
    // A string's entry, in one cache line with its text when that is short.
    struct alignas(64) StringNode {
        StringNode() : inline_text{} {}
        static constexpr size_t kInline = 48;
        uint64_t hash = 0;
        uint32_t length = 0;
        uint32_t id = 0;
        union {
            const char* external;       // the text, when longer than kInline
            char inline_text[kInline];  // the text, otherwise
        };
        const char* text() const { return length <= kInline ? inline_text : external; }
    };
    struct alignas(32) QuadNode {
        uint64_t hash;
        IdQuad key;
        uint32_t id;
    };

    static uint32_t find_quad(const PublishedTable<QuadNode>& table, const IdQuad& key) {
        const QuadNode* node = table.find(IdQuadHash{}(key), [&](const QuadNode& entry) { return same_quad(entry.key, key); });
        return node ? node->id : kAbsent;
    }
    static void add_quad(PublishedTable<QuadNode>& table, const IdQuad& key, uint32_t id) {
        table.add(QuadNode{IdQuadHash{}(key), key, id});
    }

    // A copy of the text that stays where it is: texts go one after another
    // into blocks of kTextBlock bytes (a longer one into a block of its own).
    const char* keep_text(std::string_view text) {
        static constexpr size_t kTextBlock = size_t{1} << 16;
        if (text.size() > block_room_) {
            const size_t size = std::max(kTextBlock, text.size());
            text_blocks_.push_back(std::make_unique<char[]>(size));
            block_at_ = text_blocks_.back().get();
            block_room_ = size;
        }
        char* kept = block_at_;
        if (!text.empty()) std::memcpy(kept, text.data(), text.size());
        block_at_ += text.size();
        block_room_ -= text.size();
        return kept;
    }

    static std::atomic<uint64_t>& next_serial() {
        static std::atomic<uint64_t> serial{0};
        return serial;
    }

    uint64_t serial_;
    PublishedTable<StringNode> strings_;
    PublishedTable<QuadNode> files_;
    PublishedTable<QuadNode> regions_;
    PublishedTable<QuadNode> call_sites_;
    std::vector<std::unique_ptr<char[]>> text_blocks_;
    char* block_at_ = nullptr;
    size_t block_room_ = 0;
};
