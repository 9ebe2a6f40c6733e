"""The Python package: its sources are listed once, in CMake; scikit-build
runs the build and takes what the install-python target installs. The
version is the one project() gives in CMakeLists.txt."""
import pathlib
import re

from skbuild import setup

project = (pathlib.Path(__file__).parent / "CMakeLists.txt").read_text()
version = re.search(r"project\(tavrinreader\s+VERSION\s+([0-9.]+)", project).group(1)

setup(
    name="tavrinreader",
    version=version,
    description="Read a recorded measurement (.HDX settings and .SMX samples) into a NumPy array",
    license="MIT",
    packages=["tavrinreader"],
    package_dir={"": "python"},
    package_data={"tavrinreader": ["py.typed", "_core.pyi"]},
    cmake_args=["-DTAVRINREADER_PYTHON=ON", "-DBUILD_TESTING=OFF", "-DTAVRINREADER_PYTHON_DIR=."],
    cmake_install_dir="python",
    cmake_install_target="install-python",
    install_requires=["numpy"],
    extras_require={
        "pandas": ["pandas"],
        "xarray": ["xarray"],
        "dask": ["dask[dataframe]"],
        "distributed": ["dask[dataframe]", "distributed"],
        "progress": ["tqdm"],
    },
    python_requires=">=3.9",
)
