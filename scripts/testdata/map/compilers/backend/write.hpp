// Listed in the README.
