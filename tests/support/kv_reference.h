// Plain references for the key/value cache store: int8 head codes, the
// bit-packed codes of a rotated head and its float reconstruction. Written
// from the formulas, one element at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvex::ref {

// Codes of one head: scale = max|x| x (1/127 in float), 1 when all are 0;
// code = round half away from zero of x x (1/scale), saturated to -127..127.
void kv_int8_codes(const float* x, int32_t n, int8_t* codes, float* scale);

// The 28-word codebook block of the cache tests: Lloyd-Max levels of a unit
// Gaussian (2, 3 and 4 bits), scaled for unit-norm heads of about 32
// elements (the code scale brings in the factor sqrt 2).
std::vector<float> kv_codebook_block();

// Unnormalised Walsh-Hadamard transform, butterflies of span 1, 2, 4, ...
void kv_hadamard(std::vector<float>& x);

struct KvCodes {
  std::vector<uint32_t> codes;  // one per element
  float norm = 0.0f;
};

// The rotated head (transform, then x 1/sqrt(n)) coded against the
// boundaries: the first boundary the unit component does not exceed, else
// the last code; NaN gets 0.
KvCodes kv_compress(const std::vector<float>& x, const float* boundaries, int32_t bits);

// Packs codes of `bits` bits, element i at bit bits x i, least significant
// first, into ceil(bits x n / 8) bytes.
std::vector<uint8_t> kv_pack(const std::vector<uint32_t>& codes, int32_t bits);

// norm x code_scale x level(code) in the rotated basis, rotated back (the
// same transform, then x 1/sqrt(n)), in double.
std::vector<double> kv_reconstruct(const std::vector<uint32_t>& codes, const int8_t* levels, float code_scale,
                                   float norm);

}  // namespace tarvex::ref
