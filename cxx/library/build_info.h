#pragma once

#include <map>
#include <string>

// Keys: form ("cuda" or "cpu"), torch (the version built against), and
// cuda_architectures and cuda_runtime for the CUDA form, cpu_only_reason for
// the CPU-only form.
std::map<std::string, std::string> build_info();
