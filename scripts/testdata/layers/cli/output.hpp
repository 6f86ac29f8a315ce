// A header of the command-line module.
