#!/usr/bin/env python3
"""The brace check on the shapes that matter: the bare assertions GCC
rejects, and look-alikes in comments, strings and raw strings that it must
leave alone."""
import importlib.machinery
import importlib.util
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader('check_test_braces',
                                              os.path.join(HERE, 'check-test-braces'))
spec = importlib.util.spec_from_loader('check_test_braces', loader)
check = importlib.util.module_from_spec(spec)
loader.exec_module(check)


class Offences(unittest.TestCase):
    def test_table(self):
        rows = [
            ('if (x) EXPECT_EQ(a, b);', [1]),
            ('if (f(g(1), (2)))\n  ASSERT_TRUE(ok) << "why";', [1]),
            ('\n\nif (x) {\n  EXPECT_EQ(a, b);\n} else\n  EXPECT_NE(a, b);', [5]),
            ('} else if (y) GTEST_SKIP() << "no";', [1]),
            ('if (x) ADD_FAILURE() << "x";', [1]),
            ('if (x) { EXPECT_EQ(a, b); }', []),
            ('for (auto x : xs) EXPECT_TRUE(x);', []),
            ('if (x) return EXPECT_TRUE_helper(a);', []),
            ('// if (x) EXPECT_EQ(a, b);', []),
            ('/* if (x)\n EXPECT_EQ(a, b); */', []),
            ('auto s = "if (x) EXPECT_EQ(a, b);";', []),
            ('auto s = R"js(if (x) EXPECT_EQ(a, b);)js";', []),
            ("char c = '('; if (x) { EXPECT_EQ(c, 1'000); }", []),
            ('if (s == ")") EXPECT_EQ(a, b);', [1]),
            ('modifier_if (x) EXPECT_EQ(a, b);', []),
        ]
        for text, lines in rows:
            with self.subTest(text=text):
                self.assertEqual(check.offences(text), lines)


if __name__ == '__main__':
    unittest.main()
