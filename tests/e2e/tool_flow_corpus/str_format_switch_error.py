# Mixing automatic and manual numbering.
'{} {0}'.format(1)
