#pragma once
// Positions of the elements of a list by hash, so that finding an element
// equal to a given one costs a few probes instead of a scan of the list:
// readers of outside bytes fill tables with tens of thousands of entries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

// SipHash-1-3 under a random key of this process: a peer cannot choose
// entries that all fall on one probe sequence, as it could with a hash
// anyone can compute. `salt` separates kinds of values with equal bytes.
std::uint64_t keyed_hash(std::string_view bytes, std::uint64_t salt = 0);

class PositionIndex {
public:
    bool empty() const { return slots_.empty(); }
    void clear() {
        slots_.clear();
        used_ = 0;
    }

    // The indexed position with this hash for which `same(position)` holds.
    template <class Same>
    std::optional<std::size_t> find(std::uint64_t hash, Same&& same) const {
        if (slots_.empty()) return std::nullopt;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.position == 0) return std::nullopt;
            if (s.hash == hash && same(s.position - 1)) return s.position - 1;
        }
    }

    // Indexes `position` unless an equal element (by `same`) is indexed
    // already: the first of equal elements is the one found.
    template <class Same>
    void insert(std::uint64_t hash, std::size_t position, Same&& same) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.position == 0) {
                s = {hash, position + 1};
                ++used_;
                return;
            }
            if (s.hash == hash && same(s.position - 1)) return;
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::size_t position = 0;  // plus one; 0 is a free slot
    };

    // At most half full, so probe sequences stay short.
    void grow() {
        std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? 32 : slots_.size() * 2));
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.position == 0) continue;
            std::size_t i = s.hash & mask;
            while (slots_[i].position != 0) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

}  // namespace ostrel
