// What membw-sweep-mpi says when a host stops answering, and what the
// launcher (membw-cluster) watches its standard error for.
#ifndef MEMBW_CLUSTER_LOST_HOST_H
#define MEMBW_CLUSTER_LOST_HOST_H

// The start of the line naming the ranks that did not answer, after the
// program's name and ": ".
constexpr const char NO_ANSWER[] = "no answer within ";

#endif
