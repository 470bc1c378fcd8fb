// Reductions, arg-max/min, sorting, running sums and non-zero positions.

#include "platform/tensor/reduce.hpp"

#include "platform/tensor/src/internal.hpp"

#include <algorithm>
#include <numeric>

namespace tensor {
namespace {
using namespace detail;

// The axes of `x` with the reduced ones moved last, made contiguous.
struct Moved {
    Tensor data;  // [kept..., reduced...] contiguous
    std::size_t rows = 1, row_len = 1;
    Shape kept_shape;  // the result's shape without keepdim
    Shape keep_shape;  // with keepdim
};

Moved move_last(std::string_view op, const Tensor& x, const std::vector<int>& dims) {
    require_cpu(op, x);
    std::vector<bool> reduced(x.rank(), false);
    for (int d : dims) {
        const std::size_t a = normalize_dim(d, x.rank(), op, x.shape());
        if (reduced[a]) base::fail("axis {} given twice to {} over {}", d, op, x.shape().to_string());
        reduced[a] = true;
    }
    std::vector<int> order;
    std::vector<std::size_t> kept, keep;
    Moved m;
    for (std::size_t a = 0; a < x.rank(); ++a) {
        if (!reduced[a]) {
            order.push_back(static_cast<int>(a));
            kept.push_back(x.dims()[a]);
            m.rows *= x.dims()[a];
        }
        keep.push_back(reduced[a] ? 1 : x.dims()[a]);
    }
    for (std::size_t a = 0; a < x.rank(); ++a)
        if (reduced[a]) {
            order.push_back(static_cast<int>(a));
            m.row_len *= x.dims()[a];
        }
    m.data = x.permute(order).contiguous();
    m.kept_shape = Shape(std::move(kept));
    m.keep_shape = Shape(std::move(keep));
    return m;
}

enum class RedKind { Sum, Mean, Max, Min };

template <typename T>
using Acc = std::conditional_t<std::is_integral_v<T>, std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>,
                               double>;

template <RedKind K>
Tensor reduce(std::string_view op, const Tensor& x, const std::vector<int>& dims, bool keepdim) {
    Moved m = move_last(op, x, dims);
    if ((K == RedKind::Max || K == RedKind::Min) && m.row_len == 0 && m.rows != 0)
        base::fail("{} over an empty axis of {}", op, x.shape().to_string());
    Tensor out = empty(keepdim ? m.keep_shape : m.kept_shape, x.dtype());
    visit(x.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* in = in_data<T>(m.data);
        T* o = out_data<T>(out);
        const std::size_t r = m.row_len;
        parallel_for(m.rows, grain_for(r), [&](std::size_t b, std::size_t e) {
            std::vector<float> row(is_half_v<T> ? r : 0);
            for (std::size_t i = b; i < e; ++i) {
                const T* p = in + i * r;
                if constexpr (is_half_v<T>) {
                    to_f32(p, dtype_of<T>, row.data(), r);
                    float acc = K == RedKind::Max || K == RedKind::Min ? row[0] : 0.0f;
                    double sum = 0;
                    for (std::size_t j = 0; j < r; ++j) {
                        const float v = row[j];
                        if constexpr (K == RedKind::Max) acc = (std::isnan(v) || v > acc) && !std::isnan(acc) ? v : acc;
                        else if constexpr (K == RedKind::Min) acc = (std::isnan(v) || v < acc) && !std::isnan(acc) ? v : acc;
                        else sum += v;
                    }
                    if constexpr (K == RedKind::Sum) acc = static_cast<float>(sum);
                    if constexpr (K == RedKind::Mean) acc = static_cast<float>(sum / static_cast<double>(r));
                    o[i] = T::from_float(acc);
                } else if constexpr (K == RedKind::Max || K == RedKind::Min) {
                    T acc = p[0];
                    for (std::size_t j = 1; j < r; ++j) {
                        const T v = p[j];
                        if constexpr (std::is_floating_point_v<T>) {
                            if (std::isnan(acc)) break;
                            if (std::isnan(v)) { acc = v; break; }
                        }
                        if (K == RedKind::Max ? v > acc : v < acc) acc = v;
                    }
                    o[i] = acc;
                } else {
                    Acc<T> acc = 0;
                    for (std::size_t j = 0; j < r; ++j) acc += static_cast<Acc<T>>(p[j]);
                    if constexpr (K == RedKind::Mean) {
                        if constexpr (std::is_floating_point_v<T>) o[i] = static_cast<T>(acc / static_cast<double>(r));
                        else o[i] = r == 0 ? T(0) : static_cast<T>(acc / static_cast<Acc<T>>(r));
                    } else {
                        o[i] = static_cast<T>(acc);
                    }
                }
            }
        });
    });
    return out;
}

template <bool kMax>
Tensor arg_extreme(std::string_view op, const Tensor& x, int dim, bool keepdim) {
    require_cpu(op, x);
    const std::size_t a = normalize_dim(dim, x.rank(), op, x.shape());
    Moved m = move_last(op, x, {static_cast<int>(a)});
    if (m.row_len == 0 && m.rows != 0) base::fail("{} over an empty axis of {}", op, x.shape().to_string());
    Tensor out = empty(keepdim ? m.keep_shape : m.kept_shape, DType::U32);
    visit(x.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* in = in_data<T>(m.data);
        std::uint32_t* o = out_data<std::uint32_t>(out);
        const std::size_t r = m.row_len;
        parallel_for(m.rows, grain_for(r), [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                const T* p = in + i * r;
                auto value = [&](std::size_t j) {
                    if constexpr (is_half_v<T>) return p[j].to_float();
                    else return p[j];
                };
                std::size_t best = 0;
                auto bv = value(0);
                for (std::size_t j = 1; j < r; ++j) {
                    const auto v = value(j);
                    if constexpr (std::is_floating_point_v<decltype(v)>) {
                        // The first NaN wins, as in torch.
                        if (std::isnan(bv)) break;
                        if (std::isnan(v)) {
                            best = j;
                            break;
                        }
                    }
                    if (kMax ? v > bv : v < bv) {
                        best = j;
                        bv = v;
                    }
                }
                o[i] = static_cast<std::uint32_t>(best);
            }
        });
    });
    return out;
}

}  // namespace

Tensor sum(const Tensor& x, const std::vector<int>& dims, bool keepdim) {
    return reduce<RedKind::Sum>("sum", x, dims, keepdim);
}
Tensor mean(const Tensor& x, const std::vector<int>& dims, bool keepdim) {
    return reduce<RedKind::Mean>("mean", x, dims, keepdim);
}
Tensor max(const Tensor& x, const std::vector<int>& dims, bool keepdim) {
    return reduce<RedKind::Max>("max", x, dims, keepdim);
}
Tensor min(const Tensor& x, const std::vector<int>& dims, bool keepdim) {
    return reduce<RedKind::Min>("min", x, dims, keepdim);
}

namespace {
std::vector<int> all_dims(const Tensor& x) {
    std::vector<int> d(x.rank());
    std::iota(d.begin(), d.end(), 0);
    return d;
}
}  // namespace

Tensor sum_all(const Tensor& x) { return sum(x, all_dims(x)); }
Tensor mean_all(const Tensor& x) { return mean(x, all_dims(x)); }

Tensor argmax(const Tensor& x, int dim, bool keepdim) { return arg_extreme<true>("argmax", x, dim, keepdim); }
Tensor argmin(const Tensor& x, int dim, bool keepdim) { return arg_extreme<false>("argmin", x, dim, keepdim); }

Tensor arg_sort_last_dim(const Tensor& x, bool ascending) { return sort_last_dim(x, ascending).second; }

std::pair<Tensor, Tensor> sort_last_dim(const Tensor& x, bool ascending) {
    constexpr std::string_view op = "arg_sort";
    require_cpu(op, x);
    if (x.rank() == 0) base::fail("arg_sort of a rank-0 tensor");
    const Tensor c = x.contiguous();
    const std::size_t r = x.dims().back();
    const std::size_t rows = r == 0 ? 0 : x.elem_count() / r;
    Tensor values = empty(x.shape(), x.dtype());
    Tensor indices = empty(x.shape(), DType::U32);
    visit(x.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* in = in_data<T>(c);
        T* ov = out_data<T>(values);
        std::uint32_t* oi = out_data<std::uint32_t>(indices);
        parallel_for(rows, grain_for(r * 16), [&](std::size_t b, std::size_t e) {
            std::vector<std::uint32_t> idx(r);
            for (std::size_t i = b; i < e; ++i) {
                const T* p = in + i * r;
                std::iota(idx.begin(), idx.end(), 0u);
                auto key = [&](std::uint32_t j) {
                    if constexpr (is_half_v<T>) return static_cast<double>(p[j].to_float());
                    else if constexpr (std::is_floating_point_v<T>) return static_cast<double>(p[j]);
                    else return p[j];
                };
                // NaN sorts above every number, so the order stays strict weak.
                auto less = [&](std::uint32_t l, std::uint32_t rr) {
                    const auto kl = key(l), kr = key(rr);
                    if constexpr (std::is_floating_point_v<decltype(kl)>) {
                        const bool nl = std::isnan(kl), nr = std::isnan(kr);
                        if (nl || nr) return !nl && nr;
                    }
                    return kl < kr;
                };
                if (ascending) std::stable_sort(idx.begin(), idx.end(), less);
                else std::stable_sort(idx.begin(), idx.end(), [&](std::uint32_t l, std::uint32_t rr) { return less(rr, l); });
                for (std::size_t j = 0; j < r; ++j) {
                    oi[i * r + j] = idx[j];
                    ov[i * r + j] = p[idx[j]];
                }
            }
        });
    });
    return {values, indices};
}

std::pair<Tensor, Tensor> topk(const Tensor& x, std::size_t k) {
    auto [values, indices] = sort_last_dim(x, false);
    return {values.narrow(-1, 0, k).contiguous(), indices.narrow(-1, 0, k).contiguous()};
}

Tensor cumsum(const Tensor& x, int dim) {
    constexpr std::string_view op = "cumsum";
    require_cpu(op, x);
    const std::size_t a = normalize_dim(dim, x.rank(), op, x.shape());
    Moved m = move_last(op, x, {static_cast<int>(a)});
    Tensor out = empty(m.data.shape(), x.dtype());
    visit(x.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* in = in_data<T>(m.data);
        T* o = out_data<T>(out);
        const std::size_t r = m.row_len;
        parallel_for(m.rows, grain_for(r), [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                if constexpr (is_half_v<T>) {
                    float acc = 0;
                    for (std::size_t j = 0; j < r; ++j) {
                        acc += in[i * r + j].to_float();
                        o[i * r + j] = T::from_float(acc);
                    }
                } else {
                    T acc = 0;
                    for (std::size_t j = 0; j < r; ++j) {
                        acc = T(acc + in[i * r + j]);
                        o[i * r + j] = acc;
                    }
                }
            }
        });
    });
    // Back to the input's axis order.
    std::vector<int> inverse(x.rank());
    std::size_t pos = 0;
    for (std::size_t d = 0; d < x.rank(); ++d)
        if (d != a) inverse[d] = static_cast<int>(pos++);
    inverse[a] = static_cast<int>(x.rank() - 1);
    return out.permute(inverse).contiguous();
}

Tensor nonzero(const Tensor& x) {
    constexpr std::string_view op = "nonzero";
    require_cpu(op, x);
    const Tensor c = x.contiguous();
    std::vector<std::uint32_t> coords;
    std::size_t count = 0;
    const std::size_t rank = x.rank();
    visit(x.dtype(), op, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* p = in_data<T>(c);
        const std::size_t n = c.elem_count();
        std::vector<std::size_t> strides = x.shape().contiguous_strides();
        for (std::size_t i = 0; i < n; ++i) {
            bool nz;
            if constexpr (is_half_v<T>) nz = (p[i].bits & 0x7fff) != 0;
            else nz = p[i] != T(0);
            if (!nz) continue;
            ++count;
            std::size_t rest = i;
            for (std::size_t d = 0; d < rank; ++d) {
                coords.push_back(static_cast<std::uint32_t>(rest / strides[d]));
                rest %= strides[d];
            }
        }
    });
    return from_vector(coords, Shape{count, rank});
}

}  // namespace tensor
