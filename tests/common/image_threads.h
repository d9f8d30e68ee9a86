#ifndef TESTS_COMMON_IMAGE_THREADS_H
#define TESTS_COMMON_IMAGE_THREADS_H

// A forked death-test child has none of its parent's threads, so the image
// library must not hand work to its thread pools there: while one of these
// lives, it does everything on the calling thread.

#include <OpenImageIO/imageio.h>

namespace lumo_test {

class ImageLibraryOnCallingThread {
 public:
  ImageLibraryOnCallingThread() {
    OIIO::getattribute("threads", threads_);
    OIIO::getattribute("exr_threads", exr_threads_);
    OIIO::attribute("threads", 1);
    OIIO::attribute("exr_threads", -1);  // no pool at all
  }
  ~ImageLibraryOnCallingThread() {
    OIIO::attribute("threads", threads_);
    OIIO::attribute("exr_threads", exr_threads_);
  }
  ImageLibraryOnCallingThread(const ImageLibraryOnCallingThread &) = delete;
  ImageLibraryOnCallingThread &operator=(const ImageLibraryOnCallingThread &) = delete;

 private:
  int threads_ = 0;
  int exr_threads_ = 0;
};

}  // namespace lumo_test

#endif  // TESTS_COMMON_IMAGE_THREADS_H
