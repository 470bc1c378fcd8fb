// Random tensors.

#include "platform/tensor/random.hpp"

#include "platform/tensor/src/internal.hpp"

#include <mutex>
#include <random>

namespace tensor {

struct Generator::State {
    std::mt19937_64 engine;
    std::normal_distribution<double> normal{0.0, 1.0};
};

Generator::Generator() : state_(std::make_unique<State>()) {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    state_->engine.seed(seq);
}
Generator::Generator(std::uint64_t seed) : state_(std::make_unique<State>()) { state_->engine.seed(seed); }
Generator::~Generator() = default;
Generator::Generator(Generator&&) noexcept = default;
Generator& Generator::operator=(Generator&&) noexcept = default;

std::uint64_t Generator::next_u64() { return state_->engine(); }
double Generator::next_double() { return static_cast<double>(state_->engine() >> 11) * 0x1.0p-53; }
double Generator::next_normal() { return state_->normal(state_->engine); }

namespace {

std::mutex g_mutex;
Generator& process_generator() {
    static Generator g;
    return g;
}

template <typename F>
Tensor fill_random(std::string_view op, const Shape& shape, DType dtype, Generator* gen, F&& draw) {
    if (!is_float(dtype) || dtype_size(dtype) == 1) throw_unsupported_dtype(op, dtype);
    std::vector<double> v(shape.elem_count());
    if (gen != nullptr) {
        for (auto& x : v) x = draw(*gen);
    } else {
        std::lock_guard lock(g_mutex);
        for (auto& x : v) x = draw(process_generator());
    }
    return from_vector(v, shape).to_dtype(dtype);
}

}  // namespace

Tensor rand(const Shape& shape, double lo, double hi, DType dtype, Generator* gen) {
    if (!(lo <= hi)) base::fail("rand with lo {} above hi {}", lo, hi);
    return fill_random("rand", shape, dtype, gen, [&](Generator& g) { return lo + (hi - lo) * g.next_double(); });
}

Tensor randn(const Shape& shape, double mean, double stddev, DType dtype, Generator* gen) {
    return fill_random("randn", shape, dtype, gen, [&](Generator& g) { return mean + stddev * g.next_normal(); });
}

}  // namespace tensor
