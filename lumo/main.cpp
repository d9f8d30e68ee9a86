#include <cstdio>

int main(int argc, char **argv) {
  std::printf("Usage: lumobake [options] path_to_scene_dir\n");
  return 0;
}
