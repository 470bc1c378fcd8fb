#pragma once
// Every operation of the library.

#include "platform/tensor/cpu_features.hpp"
#include "platform/tensor/custom_op.hpp"
#include "platform/tensor/elementwise.hpp"
#include "platform/tensor/errors.hpp"
#include "platform/tensor/indexing.hpp"
#include "platform/tensor/matmul.hpp"
#include "platform/tensor/nn.hpp"
#include "platform/tensor/random.hpp"
#include "platform/tensor/reduce.hpp"
#include "platform/tensor/tensor.hpp"
