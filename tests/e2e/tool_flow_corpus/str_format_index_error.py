# A replacement index past the arguments.
'{} {}'.format(1)
