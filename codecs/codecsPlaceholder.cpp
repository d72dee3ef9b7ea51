// Temporary until the codecs land.
