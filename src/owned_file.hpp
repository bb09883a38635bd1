// A C stream that closes itself when its owner goes, for the source, the
// image read back and the destination alike.
#pragma once

#include <cstdio>
#include <memory>

struct file_close {
    void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
using owned_file = std::unique_ptr<std::FILE, file_close>;
