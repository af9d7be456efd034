// detour_oracle SCENE_FILE: answers a scene's queries with Debian's libDetour
// and prints one line per answer. Linked against that library only, so its
// Detour symbols never meet ours.
#include <fstream>
#include <iostream>

#include "detour_scene.h"
#include "query_runner.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: detour_oracle SCENE_FILE\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  detour_oracle::Scene scene;
  if (!in || !detour_oracle::read_scene(in, scene)) {
    std::cerr << "detour_oracle: cannot read scene " << argv[1] << "\n";
    return 2;
  }
  for (const detour_oracle::Answer& answer : detour_oracle::answer_queries(scene)) {
    std::cout << detour_oracle::format_answer(answer) << '\n';
  }
  return std::cout.flush() ? 0 : 1;
}
