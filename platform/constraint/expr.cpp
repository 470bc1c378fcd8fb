#include "platform/constraint/expr.hpp"

#include "platform/base/error.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_set>

namespace constraint::detail {

namespace {

void put_u32(std::string& key, std::uint32_t v) {
    char buf[4];
    std::memcpy(buf, &v, 4);
    key.append(buf, 4);
}

}  // namespace

ExprBuilder::ExprBuilder() {
    nodes_.push_back({Kind::Nothing, false, false});
    nodes_.push_back({Kind::Epsilon, true, false});
    index_["N"] = kNothing;
    index_["E"] = kEpsilon;
    // Every byte string: the complement of nothing. It is never empty, so it does
    // not count as a boolean term for the emptiness check.
    Node any{Kind::Not, true, false, kNothing};
    any_ = intern(any);
}

ExprId ExprBuilder::intern(Node node, std::span<const ExprId> items) {
    std::string key;
    key.reserve(16 + items.size() * 4);
    key.push_back(static_cast<char>(node.kind));
    if (node.kind == Kind::Or || node.kind == Kind::And) {
        for (ExprId id : items) put_u32(key, id);
    } else {
        put_u32(key, node.a);
        put_u32(key, node.b);
        put_u32(key, node.c);
    }
    auto [it, inserted] = index_.try_emplace(std::move(key), static_cast<ExprId>(nodes_.size()));
    if (!inserted) return it->second;
    if (node.kind == Kind::Or || node.kind == Kind::And) {
        node.a = static_cast<std::uint32_t>(lists_.size());
        node.b = static_cast<std::uint32_t>(items.size());
        lists_.insert(lists_.end(), items.begin(), items.end());
    }
    nodes_.push_back(node);
    return it->second;
}

ExprId ExprBuilder::bytes(const ByteSet& set) {
    if (set.empty()) return kNothing;
    auto found = std::find(byte_sets_.begin(), byte_sets_.end(), set);
    std::uint32_t index = static_cast<std::uint32_t>(found - byte_sets_.begin());
    if (found == byte_sets_.end()) byte_sets_.push_back(set);
    return intern({Kind::Bytes, false, false, index});
}

ExprId ExprBuilder::byte(std::uint8_t b) {
    ByteSet set;
    set.add(b);
    return bytes(set);
}

ExprId ExprBuilder::literal(std::string_view text) {
    ExprId result = kEpsilon;
    for (std::size_t i = text.size(); i-- > 0;) {
        result = concat(byte(static_cast<std::uint8_t>(text[i])), result);
    }
    return result;
}

ExprId ExprBuilder::any_byte_string() { return any_; }

ExprId ExprBuilder::concat(ExprId a, ExprId b) {
    if (a == kNothing || b == kNothing) return kNothing;
    if (a == kEpsilon) return b;
    if (b == kEpsilon) return a;
    const Node na = nodes_[a];
    if (na.kind == Kind::Concat) return concat(na.a, concat(na.b, b));
    const Node& nb = nodes_[b];
    return intern({Kind::Concat, na.nullable && nb.nullable, na.boolean || nb.boolean, a, b});
}

ExprId ExprBuilder::concat(std::span<const ExprId> parts) {
    ExprId result = kEpsilon;
    for (std::size_t i = parts.size(); i-- > 0;) result = concat(parts[i], result);
    return result;
}

ExprId ExprBuilder::alt(std::vector<ExprId> parts) {
    std::vector<ExprId> flat;
    flat.reserve(parts.size());
    ByteSet merged;
    bool have_bytes = false;
    for (ExprId p : parts) {
        const Node& n = nodes_[p];
        if (p == kNothing) continue;
        if (p == any_) return any_;
        if (n.kind == Kind::Or) {
            for (ExprId q : list(n)) {
                if (nodes_[q].kind == Kind::Bytes) {
                    const ByteSet& s = byte_sets_[nodes_[q].a];
                    for (int w = 0; w < 4; ++w) merged.words[w] |= s.words[w];
                    have_bytes = true;
                } else {
                    flat.push_back(q);
                }
            }
        } else if (n.kind == Kind::Bytes) {
            const ByteSet& s = byte_sets_[n.a];
            for (int w = 0; w < 4; ++w) merged.words[w] |= s.words[w];
            have_bytes = true;
        } else {
            flat.push_back(p);
        }
    }
    if (have_bytes) flat.push_back(bytes(merged));
    std::sort(flat.begin(), flat.end());
    flat.erase(std::unique(flat.begin(), flat.end()), flat.end());
    if (flat.empty()) return kNothing;
    if (flat.size() == 1) return flat[0];
    bool nullable = false, boolean = false;
    for (ExprId p : flat) {
        nullable |= nodes_[p].nullable;
        boolean |= nodes_[p].boolean;
    }
    return intern({Kind::Or, nullable, boolean}, flat);
}

ExprId ExprBuilder::both(std::vector<ExprId> parts) {
    std::vector<ExprId> flat;
    for (ExprId p : parts) {
        if (p == kNothing) return kNothing;
        if (p == any_) continue;
        const Node& n = nodes_[p];
        if (n.kind == Kind::And) {
            for (ExprId q : list(n)) flat.push_back(q);
        } else {
            flat.push_back(p);
        }
    }
    std::sort(flat.begin(), flat.end());
    flat.erase(std::unique(flat.begin(), flat.end()), flat.end());
    if (flat.empty()) return any_;
    if (flat.size() == 1) return flat[0];
    bool all_nullable = true, all_bytes = true, has_epsilon = false;
    for (ExprId p : flat) {
        all_nullable &= nodes_[p].nullable;
        all_bytes &= nodes_[p].kind == Kind::Bytes;
        has_epsilon |= p == kEpsilon;
    }
    if (has_epsilon) return all_nullable ? kEpsilon : kNothing;
    if (all_bytes) {
        ByteSet s = byte_sets_[nodes_[flat[0]].a];
        for (std::size_t i = 1; i < flat.size(); ++i) {
            const ByteSet& t = byte_sets_[nodes_[flat[i]].a];
            for (int w = 0; w < 4; ++w) s.words[w] &= t.words[w];
        }
        return bytes(s);
    }
    return intern({Kind::And, all_nullable, true}, flat);
}

ExprId ExprBuilder::negate(ExprId a) {
    if (a == kNothing) return any_;
    if (a == any_) return kNothing;
    const Node& n = nodes_[a];
    if (n.kind == Kind::Not) return n.a;
    return intern({Kind::Not, !n.nullable, true, a});
}

ExprId ExprBuilder::repeat(ExprId a, std::uint32_t min, std::uint32_t max) {
    if (min > max) return kNothing;
    if (max == 0) return kEpsilon;
    if (a == kNothing) return min == 0 ? kEpsilon : kNothing;
    if (a == kEpsilon) return kEpsilon;
    if (min == 1 && max == 1) return a;
    const Node& n = nodes_[a];
    if (n.kind == Kind::Repeat && n.b == 0 && n.c == kUnbounded && min <= 1 && max == kUnbounded) {
        return a;  // (x*)* and (x*)+ are x*
    }
    return intern({Kind::Repeat, min == 0 || n.nullable, n.boolean, a, min, max});
}

ExprId ExprBuilder::derivative(ExprId e, std::uint8_t b) {
    if (e <= kEpsilon) return kNothing;
    const std::uint64_t key = (static_cast<std::uint64_t>(e) << 8) | b;
    if (auto it = derivatives_.find(key); it != derivatives_.end()) return it->second;
    ExprId result = derive_uncached(e, b);
    derivatives_.emplace(key, result);
    return result;
}

ExprId ExprBuilder::derive_uncached(ExprId e, std::uint8_t b) {
    const Node n = nodes_[e];
    switch (n.kind) {
        case Kind::Nothing:
        case Kind::Epsilon:
            return kNothing;
        case Kind::Bytes:
            return byte_sets_[n.a].has(b) ? kEpsilon : kNothing;
        case Kind::Concat: {
            ExprId first = concat(derivative(n.a, b), n.b);
            if (!nodes_[n.a].nullable) return first;
            return alt({first, derivative(n.b, b)});
        }
        case Kind::Or: {
            std::vector<ExprId> items(list(n).begin(), list(n).end());
            for (ExprId& item : items) item = derivative(item, b);
            return alt(std::move(items));
        }
        case Kind::And: {
            std::vector<ExprId> items(list(n).begin(), list(n).end());
            for (ExprId& item : items) item = derivative(item, b);
            return both(std::move(items));
        }
        case Kind::Not:
            return negate(derivative(n.a, b));
        case Kind::Repeat: {
            const std::uint32_t min = n.b == 0 ? 0 : n.b - 1;
            const std::uint32_t max = n.c == kUnbounded ? kUnbounded : n.c - 1;
            return concat(derivative(n.a, b), repeat(n.a, min, max));
        }
    }
    return kNothing;
}

bool ExprBuilder::nonempty(ExprId e, std::span<const std::uint8_t> class_bytes, std::size_t& fuel) {
    if (e == kNothing) return false;
    if (!nodes_[e].boolean || nodes_[e].nullable) return true;
    if (auto it = nonempty_.find(e); it != nonempty_.end()) return it->second;
    std::deque<ExprId> queue{e};
    std::unordered_set<ExprId> seen{e};
    bool found = false;
    while (!queue.empty() && !found) {
        ExprId x = queue.front();
        queue.pop_front();
        for (std::uint8_t b : class_bytes) {
            ExprId d = derivative(x, b);
            if (d == kNothing || seen.count(d)) continue;
            if (!nodes_[d].boolean || nodes_[d].nullable) {
                found = true;
                break;
            }
            if (auto it = nonempty_.find(d); it != nonempty_.end()) {
                if (it->second) {
                    found = true;
                    break;
                }
                continue;
            }
            if (fuel == 0) {
                throw base::Error("regular expression too complex: the emptiness check ran out of fuel");
            }
            --fuel;
            seen.insert(d);
            queue.push_back(d);
        }
    }
    if (found) {
        nonempty_[e] = true;
    } else {
        for (ExprId x : seen) nonempty_[x] = false;
    }
    return found;
}

bool ExprBuilder::matches(ExprId e, std::string_view text) {
    for (char c : text) {
        e = derivative(e, static_cast<std::uint8_t>(c));
        if (e == kNothing) return false;
    }
    return nullable(e);
}

bool ExprBuilder::as_literal(ExprId e, std::string& out) const {
    out.clear();
    for (;;) {
        const Node& n = nodes_[e];
        if (e == kEpsilon) return true;
        ExprId head = e;
        ExprId rest = kEpsilon;
        if (n.kind == Kind::Concat) {
            head = n.a;
            rest = n.b;
        }
        const Node& h = nodes_[head];
        if (h.kind != Kind::Bytes) return false;
        const ByteSet& s = byte_sets_[h.a];
        int count = 0, last = 0;
        for (int b = 0; b < 256; ++b) {
            if (s.has(static_cast<std::uint8_t>(b))) {
                ++count;
                last = b;
            }
        }
        if (count != 1) return false;
        out.push_back(static_cast<char>(last));
        e = rest;
    }
}

namespace {

void encode_utf8(char32_t cp, std::uint8_t* out, int n) {
    if (n == 1) {
        out[0] = static_cast<std::uint8_t>(cp);
    } else if (n == 2) {
        out[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
        out[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    } else if (n == 3) {
        out[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
        out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    } else {
        out[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
        out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    }
}

int encoded_length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Splits [lo, hi] (same encoded length) until every byte position spans a
// plain range, then emits the sequence of byte ranges.
void split_same_length(ExprBuilder& b, char32_t lo, char32_t hi, int n, std::vector<ExprId>& out) {
    for (int i = 1; i < n; ++i) {
        const char32_t m = (char32_t{1} << (6 * i)) - 1;
        if ((lo & ~m) != (hi & ~m)) {
            if ((lo & m) != 0) {
                split_same_length(b, lo, lo | m, n, out);
                split_same_length(b, (lo | m) + 1, hi, n, out);
                return;
            }
            if ((hi & m) != m) {
                split_same_length(b, lo, (hi & ~m) - 1, n, out);
                split_same_length(b, hi & ~m, hi, n, out);
                return;
            }
        }
    }
    std::uint8_t a[4], z[4];
    encode_utf8(lo, a, n);
    encode_utf8(hi, z, n);
    std::vector<ExprId> parts;
    for (int i = 0; i < n; ++i) {
        ByteSet s;
        s.add_range(a[i], z[i]);
        parts.push_back(b.bytes(s));
    }
    out.push_back(b.concat(parts));
}

}  // namespace

ExprId utf8_range(ExprBuilder& b, char32_t lo, char32_t hi) {
    std::vector<ExprId> out;
    if (hi > 0x10FFFF) hi = 0x10FFFF;
    auto add = [&](char32_t x, char32_t y) {
        while (x <= y) {
            const int n = encoded_length(x);
            const char32_t end = n == 1 ? 0x7F : n == 2 ? 0x7FF : n == 3 ? 0xFFFF : 0x10FFFF;
            const char32_t top = std::min(y, end);
            split_same_length(b, x, top, n, out);
            if (top == 0x10FFFF) break;
            x = top + 1;
        }
    };
    if (lo > hi) return kNothing;
    // Surrogates have no UTF-8 form.
    if (hi < 0xD800 || lo > 0xDFFF) {
        add(lo, hi);
    } else {
        if (lo < 0xD800) add(lo, 0xD7FF);
        if (hi > 0xDFFF) add(0xE000, hi);
    }
    return b.alt(std::move(out));
}

}  // namespace constraint::detail
