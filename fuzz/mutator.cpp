// The structure-aware mutator of the pipeline targets (fuzz_support.h); links against libFuzzer.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace fuzz {

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

// Splits the input into its argument line and files, lets libFuzzer mutate one of them, and joins
// them again. weights[0] belongs to the argument line and weights[k] to the k-th file; their sum
// is a divisor, so it must not be zero.
std::size_t mutate_pipeline_input(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed,
                                  const std::vector<unsigned>& weights) {
  std::minstd_rand random(seed);
  // One call in 16 mutates the raw bytes, which reaches the framing too.
  if (random() % 16 == 0) return LLVMFuzzerMutate(data, size, max_size);
  const PipelineInput input = split_input(data, size, weights.size() - 1);
  std::string line;
  for (std::size_t i = 0; i < input.arguments.size(); ++i) line += (i == 0 ? "" : " ") + input.arguments[i];
  std::vector<tilekit::Bytes> parts{tilekit::Bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())};
  parts.insert(parts.end(), input.files.begin(), input.files.end());

  unsigned total = 0;
  for (const unsigned weight : weights) total += weight;
  std::size_t chosen = 0;
  // With weights {1, 3, 2}, a pick of 4 drops to 3, then to 0, and chooses part 2. A part of
  // weight 0 is never chosen.
  for (auto pick = static_cast<unsigned>(random() % total); pick >= weights[chosen]; ++chosen) {
    pick -= weights[chosen];
  }

  // The framing (newline and length fields) takes 1 + 4 * (files - 1) bytes.
  const std::size_t framing = 1 + 4 * (parts.size() - 2);
  std::size_t others = framing;
  for (std::size_t k = 0; k < parts.size(); ++k) others += k == chosen ? 0 : parts[k].size();
  // Equality leaves no room for the part, and beyond it the unsigned max_size - others would wrap.
  if (others >= max_size) return LLVMFuzzerMutate(data, size, max_size);
  // Kept from call to call, with their memory: the mutated part and the joined input.
  static std::vector<std::uint8_t> part;
  static std::vector<std::uint8_t> joined;
  part.assign(parts[chosen].begin(), parts[chosen].end());
  const std::size_t part_size = part.size();
  // Widened to all the room left, so that the mutation can grow the part, then cut to the size
  // returned.
  part.resize(max_size - others);
  part.resize(LLVMFuzzerMutate(part.data(), part_size, part.size()));
  // A newline would end the argument line early and push its tail into the files.
  if (chosen == 0) std::replace(part.begin(), part.end(), std::uint8_t{'\n'}, std::uint8_t{' '});
  parts[chosen] = part;

  join_input(std::string_view(reinterpret_cast<const char*>(parts[0].data()), parts[0].size()),
             std::span<const tilekit::Bytes>(parts).subspan(1), joined);
  if (joined.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::copy(joined.begin(), joined.end(), data);
  return joined.size();
}

}  // namespace fuzz
