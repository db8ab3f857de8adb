# The wheel carries a native library, so it is tagged for the one platform
# that library was built for (SORVANE_WHEEL_PLATFORM, set by build_wheel.py:
# linux_x86_64, win32 or win_amd64), not as pure Python.
import os

from setuptools import setup
from wheel.bdist_wheel import bdist_wheel


class NativeWheel(bdist_wheel):
    def finalize_options(self):
        super().finalize_options()
        self.root_is_pure = False

    def get_tag(self):
        return "py3", "none", os.environ["SORVANE_WHEEL_PLATFORM"]


setup(cmdclass={"bdist_wheel": NativeWheel})
