// What membw-sweep-mpi says when a host stops answering, and what the
// launcher (membw-cluster) watches its standard error for; the range of the
// deadline, which both check.
#ifndef MEMBW_CLUSTER_LOST_HOST_H
#define MEMBW_CLUSTER_LOST_HOST_H

// The start of the line naming the ranks that did not answer, after the
// program's name and ": ".
constexpr const char NO_ANSWER[] = "no answer within ";

// --node-timeout's range, in seconds: the launcher times ssh's and the
// daemons' keepalives from it in whole seconds.
constexpr double MIN_NODE_TIMEOUT = 0.1;
constexpr double MAX_NODE_TIMEOUT = 1.0e6;

#endif
