// tokencount ENCODING FILE: prints the number of tokens of the file's bytes under the
// encoding (cl100k_base or o200k_base) and nothing else.
#include <cstdio>
#include <string>

#include "platform/os/fs.h"
#include "platform/text/tokenizer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tokencount ENCODING FILE\n");
    return 2;
  }
  auto enc = orvane::bpe::Tokenizer::shared().getEncoding(argv[1]);
  if (!enc.ok()) {
    std::fprintf(stderr, "tokencount: %s\n", enc.error().message().c_str());
    return 1;
  }
  auto data = orvane::fs::readFile(argv[2]);
  if (!data.ok()) {
    std::fprintf(stderr, "tokencount: %s\n", data.error().message().c_str());
    return 1;
  }
  std::printf("%zu\n", (*enc)->count(*data));
  return 0;
}
