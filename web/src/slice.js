// The size of every slice an upload is cut into: chunks through the server,
// parts straight to a bucket, OneDrive pieces, and the hasher's reads. The
// server's chunk completions and its chunk body limit count on it
// (core::kUploadSlice in src/core/client_contract.h).
export const SLICE = 5242880;
