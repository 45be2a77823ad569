#pragma once
// A private temporary folder for one test, removed with everything in it.

#include "zorvan/testing/temp_folder.hpp"

namespace folioview::testsupport {

class TempDir : public zorvan::testing::TempFolder {
  public:
    TempDir() : TempFolder("folioview-test") {}
};

using zorvan::testing::append_file;
using zorvan::testing::read_file;
using zorvan::testing::write_file;

}  // namespace folioview::testsupport
