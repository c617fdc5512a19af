// The layers of the code, checked on the #include lines of src/: no folder includes a header of a
// higher layer, and no two modules include each other through any chain. The layers are read
// from ORV_LAYERS in CMakeLists.txt, the list the build links by, so the two cannot drift apart.
// Tests and test support (*_test.cpp, testutil folders) may use anything and are not checked.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Layer {
  std::string name;
  std::vector<std::string> folders;
};

// The ORV_LAYERS entries of a CMakeLists.txt: "name:folder folder ...", lowest first.
std::vector<Layer> readLayers(const std::string& cmakeLists) {
  std::ifstream in(cmakeLists);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::vector<Layer> out;
  auto start = text.find("set(ORV_LAYERS");
  if (start == std::string::npos) return out;
  auto end = text.find(')', start);
  std::regex entry("\"([a-z]+):([^\"]*)\"");
  std::string body = text.substr(start, end - start);
  for (std::sregex_iterator it(body.begin(), body.end(), entry), e; it != e; ++it) {
    Layer l{(*it)[1], {}};
    std::istringstream folders((*it)[2].str());
    for (std::string f; folders >> f;) l.folders.push_back(f);
    out.push_back(l);
  }
  return out;
}

// The checked files' folders (relative to src, "" for src itself) and their includes of files in
// src: folder -> [(included folder, "file:line")].
struct Edge {
  std::string to, where;
};
std::map<std::string, std::vector<Edge>> includeGraph(const std::string& src) {
  std::map<std::string, std::vector<Edge>> g;
  std::regex inc("^\\s*#\\s*include\\s+\"([^\"]+)\"");
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), src).string();
    const std::string ext = e.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    if (rel.size() > 9 && rel.compare(rel.size() - 9, 9, "_test.cpp") == 0) continue;
    if (rel.find("testutil/") != std::string::npos) continue;
    const std::string folder = fs::path(rel).parent_path().string();
    g[folder];
    std::ifstream in(e.path());
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      n++;
      std::smatch m;
      if (!std::regex_search(line, m, inc)) continue;
      if (!fs::exists(fs::path(src) / m[1].str())) continue;  // not ours
      const std::string to = fs::path(m[1].str()).parent_path().string();
      if (to != folder) g[folder].push_back({to, "src/" + rel + ":" + std::to_string(n)});
    }
  }
  return g;
}

// The layer index of a folder (the longest matching folder prefix), -1 when none.
int layerOf(const std::vector<Layer>& layers, const std::string& folder) {
  int best = -1;
  std::size_t bestLen = 0;
  for (std::size_t i = 0; i < layers.size(); i++) {
    for (const auto& f : layers[i].folders) {
      if ((folder == f || folder.rfind(f + "/", 0) == 0) && f.size() >= bestLen) {
        best = static_cast<int>(i);
        bestLen = f.size();
      }
    }
  }
  return best;
}

// Every breach of the rules, one line each.
std::vector<std::string> check(const std::string& src, const std::vector<Layer>& layers) {
  std::vector<std::string> problems;
  auto g = includeGraph(src);
  for (const auto& [folder, edges] : g) {
    if (folder.empty()) continue;  // the program's main file may use every layer
    const int lf = layerOf(layers, folder);
    if (lf < 0) {
      problems.push_back("folder src/" + folder + " is in no layer");
      continue;
    }
    for (const auto& e : edges) {
      const int lt = layerOf(layers, e.to);
      if (lt > lf) {
        problems.push_back(e.where + ": src/" + folder + " (layer " + layers[lf].name + ") includes src/" + e.to +
                           " (layer " + layers[lt].name + ")");
      }
    }
  }
  // Cycles between modules: a module that reaches itself again. A folder with sources of its own
  // is one module with its subfolders (xnet and xnet/proxy, discover and its drivers); a folder
  // without sources only groups modules (provider/api and provider/ps are two).
  auto moduleOf = [&](const std::string& folder) {
    fs::path p(folder), acc;
    for (const auto& part : p) {
      acc /= part;
      if (g.count(acc.string())) return acc.string();
    }
    return folder;
  };
  std::map<std::string, std::vector<Edge>> modules;
  for (const auto& [folder, edges] : g) {
    auto& out = modules[moduleOf(folder)];
    for (const auto& e : edges) {
      if (moduleOf(e.to) != moduleOf(folder)) out.push_back({moduleOf(e.to), e.where});
    }
  }
  g = std::move(modules);
  std::set<std::string> reported;
  for (const auto& [start, _] : g) {
    std::map<std::string, std::string> via;  // folder -> where it was first reached from
    std::vector<std::string> todo{start};
    while (!todo.empty()) {
      std::string f = todo.back();
      todo.pop_back();
      for (const auto& e : g[f]) {
        if (e.to == start && !reported.count(start)) {
          reported.insert(start);
          problems.push_back("include cycle through src/" + start + ": " + e.where + " closes it" +
                             (via.count(f) ? " (reached via " + via[f] + ")" : ""));
        }
        if (!via.count(e.to)) {
          via[e.to] = e.where;
          todo.push_back(e.to);
        }
      }
    }
  }
  return problems;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

TEST(Structure, IncludesFollowTheLayers) {
  const std::string root = ORV_SOURCE_DIR;
  auto layers = readLayers(root + "/CMakeLists.txt");
  ASSERT_GE(layers.size(), 5u) << "ORV_LAYERS not found in CMakeLists.txt";
  auto problems = check(root + "/src", layers);
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

// A small tree with one planted upward include and one cycle: both are named with their file
// and line.
TEST(Structure, UpwardIncludesAndCyclesAreNamed) {
  const fs::path tmp = fs::temp_directory_path() / ("structure-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((tmp / rel).parent_path());
    std::ofstream(tmp / rel) << text;
  };
  write("core/core.h", "#pragma once\n");
  write("core/clock.cpp", "#include \"core/core.h\"\n\n#include \"agent/agent.h\"\n");
  write("agent/agent.h", "#pragma once\n#include \"core/core.h\"\n");
  write("host/x/a.h", "#include \"host/y/b.h\"\n");
  write("host/y/b.h", "#include \"host/x/a.h\"\n");
  write("agent/agent_test.cpp", "#include \"agent/agent.h\"\n");
  const std::vector<Layer> layers = {{"core", {"core"}}, {"host", {"host"}}, {"agent", {"agent"}}};
  auto problems = check(tmp.string(), layers);
  fs::remove_all(tmp);
  EXPECT_THAT(problems, ::testing::Contains(
                            "src/core/clock.cpp:3: src/core (layer core) includes src/agent (layer agent)"));
  EXPECT_THAT(joined(problems), ::testing::HasSubstr("include cycle through src/host/x"));
  EXPECT_THAT(joined(problems), ::testing::HasSubstr("include cycle through src/core"));
  // The upward include, and each of the two cycles seen from both of its folders.
  EXPECT_EQ(problems.size(), 5u) << joined(problems);
}

// Threads of the daemon start through core::StartThread, which sizes their stacks and reports a
// failure to create one as an error: no std::thread or std::jthread outside tests and test support.
TEST(Structure, ThreadsStartThroughStartThread) {
  const std::string src = std::string(ORV_SOURCE_DIR) + "/src";
  std::regex raw("std::j?thread\\b(?!::)");
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const std::string rel = fs::relative(e.path(), src).string();
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    if (rel.size() > 9 && rel.compare(rel.size() - 9, 9, "_test.cpp") == 0) continue;
    if (rel.find("testutil/") != std::string::npos || rel.find("testserver") != std::string::npos) continue;
    std::ifstream in(e.path());
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      n++;
      const std::string code = line.substr(0, line.find("//"));
      if (std::regex_search(code, raw)) found.push_back("src/" + rel + ":" + std::to_string(n) + ": " + line);
    }
  }
  EXPECT_TRUE(found.empty()) << joined(found);
}

}  // namespace
