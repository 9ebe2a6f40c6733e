"""The Python package: its sources are listed once, in CMake; scikit-build
runs the build and takes what the install-python target installs."""
from skbuild import setup

setup(
    name="tavrinreader",
    version="1.0.0",
    description="Read a recorded measurement (.HDX settings and .SMX samples) into a NumPy array",
    license="MIT",
    packages=["tavrinreader"],
    package_dir={"": "python"},
    cmake_args=["-DTAVRINREADER_PYTHON=ON", "-DBUILD_TESTING=OFF", "-DTAVRINREADER_PYTHON_DIR=."],
    cmake_install_dir="python",
    cmake_install_target="install-python",
    install_requires=["numpy"],
    python_requires=">=3.9",
)
