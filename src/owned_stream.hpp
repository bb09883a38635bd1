// A C stream that closes itself when its owner goes, for the source and the
// image read back; the destination is written by descriptor.
#pragma once

#include <cstdio>
#include <memory>

struct stream_close {
    void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
using owned_stream = std::unique_ptr<std::FILE, stream_close>;
