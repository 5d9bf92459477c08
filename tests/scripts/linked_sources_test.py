#!/usr/bin/env python3
"""scripts/linked-sources against a small CMake project built with cmake, ninja, g++ and mold."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(TOP, "scripts", "linked-sources")

# The library keeps only the files OW_LINKED_SOURCES lists, through the same cmake code as ow_module().
PROJECT = {
    "CMakeLists.txt": """\
        cmake_minimum_required(VERSION 3.25)
        project(fixture CXX)
        set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
        add_link_options(-fuse-ld=mold)
        set(srcs ${CMAKE_SOURCE_DIR}/lib/used.cpp ${CMAKE_SOURCE_DIR}/lib/unused.cpp
                 ${CMAKE_SOURCE_DIR}/lib/callee.cpp)
        include(@TOP@/cmake/linked_sources.cmake)
        ow_linked_only(srcs)
        add_library(ow_lib STATIC ${srcs})
        add_executable(ow_app main.cpp)
        target_link_libraries(ow_app PRIVATE ow_lib)
        """,
    "lib/used.cpp": "int callee();\nint used() { return callee() + 1; }\n",
    "lib/unused.cpp": "int unused() { return 2; }\n",
    "lib/callee.cpp": "int callee() { return 3; }\n",
    "main.cpp": "int used();\nint main() { return used() == 4 ? 0 : 1; }\n",
}


def run(*args, check=True):
    return subprocess.run(args, capture_output=True, text=True, check=check)


class LinkedSources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.src = os.path.join(cls.tmp.name, "src")
        for path, text in PROJECT.items():
            os.makedirs(os.path.dirname(os.path.join(cls.src, path)), exist_ok=True)
            with open(os.path.join(cls.src, path), "w") as f:
                f.write(textwrap.dedent(text).replace("@TOP@", TOP))
        cls.build = os.path.join(cls.tmp.name, "build")
        run("cmake", "-S", cls.src, "-B", cls.build, "-G", "Ninja")
        run("cmake", "--build", cls.build)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def lib(self, *names):
        return [os.path.join(self.src, "lib", n) for n in names]

    def read(self, path):
        with open(path) as f:
            return f.read().split()

    def test_lists_what_the_linker_takes(self):
        cases = [
            ("nothing listed before", [], ["callee.cpp", "used.cpp"]),
            ("a file listed before stays", ["unused.cpp"], ["callee.cpp", "unused.cpp", "used.cpp"]),
        ]
        for name, before, want in cases:
            with self.subTest(name):
                out = os.path.join(self.tmp.name, "list-" + str(len(before)))
                with open(out, "w") as f:
                    f.writelines(p + "\n" for p in self.lib(*before))
                run(TOOL, self.build, out, "ow_app")
                self.assertEqual(self.read(out), self.lib(*want))

    def test_grow_adds_what_a_tree_lacks(self):
        tree = os.path.join(self.tmp.name, "tree")
        listed = os.path.join(self.tmp.name, "tree-list")
        with open(listed, "w") as f:
            f.write(self.lib("used.cpp")[0] + "\n")
        run("cmake", "-S", self.src, "-B", tree, "-G", "Ninja", "-DOW_LINKED_SOURCES=" + listed)
        failed = run("cmake", "--build", tree, check=False)
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("undefined symbol", failed.stdout + failed.stderr)

        grown = run(TOOL, "--grow", self.build, listed, tree)
        self.assertIn("callee.cpp", grown.stdout)
        self.assertEqual(self.read(listed), self.lib("callee.cpp", "used.cpp"))
        run("cmake", "-S", self.src, "-B", tree)
        run("cmake", "--build", tree)
        self.assertEqual(run(os.path.join(tree, "ow_app"), check=False).returncode, 0)

        # Nothing is missing now: nothing to add is a failure, not a silent pass.
        again = run(TOOL, "--grow", self.build, listed, tree, check=False)
        self.assertNotEqual(again.returncode, 0)
        self.assertIn("no file of", again.stderr)


if __name__ == "__main__":
    sys.exit(unittest.main())
