// A phase file nobody added to the README.
